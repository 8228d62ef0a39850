#include "agent/capture/ShmImage.h"

#include <X11/Xutil.h>
#include <X11/extensions/shm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "agent/XErrors.h"
#include "common/Log.h"

namespace {

constexpr int kOwnerOnly = 0600;
// Minor opcode of ShmAttach in the MIT-SHM protocol.
constexpr int kShmAttachRequest = 1;

int ShmMajorOpcode(Display* display)
{
    int major = 0;
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "MIT-SHM", &major, &event, &error)) return -1;
    return major;
}

}  // namespace

ShmImage::ShmImage(Display* display) : m_display(display)
{
    m_segment.shmid = -1;
    m_segment.shmaddr = reinterpret_cast<char*>(-1);
}

std::unique_ptr<ShmImage> ShmImage::Create(Display* display, Visual* visual, unsigned depth, uint32_t width,
                                           uint32_t height)
{
    if (width == 0 || height == 0) return nullptr;
    std::unique_ptr<ShmImage> result(new ShmImage(display));
    XShmSegmentInfo& seg = result->m_segment;
    // The image keeps a pointer to its segment record, which XShmGetImage reads.
    XImage* image = XShmCreateImage(display, visual, depth, ZPixmap, nullptr, &seg, width, height);
    if (image == nullptr) {
        LOG_ERROR("Error creating shared memory image.");
        return nullptr;
    }
    result->m_image = image;
    result->m_trueColor = visual != nullptr && visual->c_class == TrueColor;
    const size_t size = static_cast<size_t>(image->bytes_per_line) * image->height;
    seg.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | kOwnerOnly);
    if (seg.shmid < 0) return nullptr;
    void* address = shmat(seg.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(seg.shmid, IPC_RMID, nullptr);
        seg.shmid = -1;
        return nullptr;
    }
    seg.shmaddr = static_cast<char*>(address);
    image->data = seg.shmaddr;
    seg.readOnly = False;

    bool refused = false;
    {
        XErrorTrap trap(display, ShmMajorOpcode(display), kShmAttachRequest);
        refused = !XShmAttach(display, &seg) || trap.Failed();
    }
    // The server holds the segment now (or never will): either way it goes
    // with the last detach.
    shmctl(seg.shmid, IPC_RMID, nullptr);
    if (refused) {
        LOG_ERROR("Attach error.");
        return nullptr;
    }
    result->m_attached = true;
    return result;
}

ShmImage::~ShmImage()
{
    if (m_attached) {
        XShmDetach(m_display, &m_segment);
        XSync(m_display, False);
    }
    if (m_segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(m_segment.shmaddr);
    if (m_image != nullptr) {
        m_image->data = nullptr;
        XDestroyImage(m_image);
    }
}

PixelLayout ShmImage::Layout() const
{
    PixelLayout layout;
    layout.bitsPerPixel = BitsPerPixel();
    layout.lowByteFirst = LowByteFirst();
    layout.trueColor = m_trueColor;
    layout.redMask = static_cast<uint32_t>(m_image->red_mask);
    layout.greenMask = static_cast<uint32_t>(m_image->green_mask);
    layout.blueMask = static_cast<uint32_t>(m_image->blue_mask);
    return layout;
}

bool ShmImage::Grab(Drawable drawable, int x, int y)
{
    return XShmGetImage(m_display, drawable, m_image, x, y, AllPlanes) != 0;
}

bool ShmImage::GrabArea(Drawable drawable, int x, int y, uint32_t width, uint32_t height)
{
    constexpr int kAreaBitsPerPixel = 32;
    if (m_image->bits_per_pixel != kAreaBitsPerPixel || width == 0 || height == 0 ||
        width > static_cast<uint32_t>(m_image->width) || height > static_cast<uint32_t>(m_image->height))
        return false;
    // The server writes the rows of the rectangle packed from the image's
    // data on; a copy of the header describes that smaller image.
    XImage area = *m_image;
    area.width = static_cast<int>(width);
    area.height = static_cast<int>(height);
    area.bytes_per_line = static_cast<int>(width) * (kAreaBitsPerPixel / 8);
    return XShmGetImage(m_display, drawable, &area, x, y, AllPlanes) != 0;
}
