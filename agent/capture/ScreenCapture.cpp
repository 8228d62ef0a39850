#include "agent/capture/ScreenCapture.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

#include "agent/encode/IImageEncoder.h"
#include "agent/XErrors.h"
#include "common/Log.h"
#include "common/PipeChannel.h"

namespace {

// How often one initialisation reads the screen again when a change lands
// between its reads; each pass takes a few round trips.
constexpr int kMaxScreenReads = 5;

struct ScreenResources {
    XRRScreenResources* p;
    ~ScreenResources()
    {
        if (p) XRRFreeScreenResources(p);
    }
};
struct OutputInfo {
    XRROutputInfo* p;
    ~OutputInfo()
    {
        if (p) XRRFreeOutputInfo(p);
    }
};
struct CrtcInfo {
    XRRCrtcInfo* p;
    ~CrtcInfo()
    {
        if (p) XRRFreeCrtcInfo(p);
    }
};

}  // namespace

ScreenCapture::ScreenCapture(Display* display, Ipc::PipeEndpoint& imagesChannel,
                             std::unique_ptr<IImageEncoder> encoder)
    : m_imagesChannel(imagesChannel), m_display(display), m_encoder(std::move(encoder))
{
}

ScreenCapture::~ScreenCapture() = default;

Window ScreenCapture::GetRootWindow()
{
    m_root = DefaultRootWindow(m_display);
    return m_root;
}

void ScreenCapture::SetMonitor(int index)
{
    if (index >= 0 && index < m_imageCount.load()) m_requested.store(index);
}

std::vector<MonitorRecord> ScreenCapture::GetMonitors() const
{
    std::lock_guard lock(m_recordsMutex);
    return m_records;
}

int ScreenCapture::FindImage(int x, int y, uint32_t width, uint32_t height) const
{
    for (size_t i = 0; i < m_images.size(); ++i) {
        const ScreenImage& image = *m_images[i];
        if (image.X() == x && image.Y() == y && image.Width() == width && image.Height() == height) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ScreenCapture::Init()
{
    const Window root = GetRootWindow();
    XSelectInput(m_display, root, StructureNotifyMask);
    int errorBase = 0;
    if (XRRQueryExtension(m_display, &m_randrEventBase, &errorBase)) {
        // A monitor swap or hot-plug need not change the root's size.
        XRRSelectInput(m_display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
        m_randrEventBase = -1;
    }
    m_damage.Start(m_display, root);
    // Once the screen has been configured (a desktop sets its layout at
    // login), selecting RandR events makes the server send the current
    // state at once. Taken as a change, it would re-initialise after every
    // frame. The read below sees that state anyway, and a change made after
    // this point comes as an event of its own.
    XSync(m_display, False);
    (void)ScreenChanged();

    // A mode change that lands between the reads of one pass gives images
    // without monitor records; the change's own event follows, but input
    // cannot start on an empty monitor list, so read the screen again.
    for (int attempt = 1;; ++attempt) {
        if (!ReadScreen()) return false;
        if (RecordsMatchImages() || attempt == kMaxScreenReads) break;
        LOG_WARNING("The screen changed while it was read; reading it again.");
    }
    InstallErrorHandler();

    const int count = m_imageCount.load();
    if (count <= 0) return false;
    // After a re-initialisation with fewer monitors the old choice may be gone.
    if (m_selected.load() >= static_cast<uint32_t>(count)) m_selected.store(0);
    if (m_requested.load() >= count) m_requested.store(0);
    m_fullFrame = true;
    LOG_INFO("Started with {} monitor records; selected monitor: {}.", count, m_selected.load());
    const ScreenImage& selected = *m_images[m_selected.load()];
    // Every monitor shares the root window's visual.
    if (!selected.Sendable()) LOG_ERROR("Screen pixels of {} cannot be sent.", selected.Layout().Describe());
    m_encoder->Init(selected.Width(), selected.Height(), selected.BytesPerPixel());
    return true;
}

bool ScreenCapture::ReadScreen()
{
    // The count stays until the new one is known: a monitor switch that the
    // control thread asks for meanwhile is checked against it, and Init
    // drops it afterwards if that monitor is gone.
    m_images.clear();
    Window root = GetRootWindow();
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(m_display, root, &attributes)) {
        LOG_ERROR("Error getting window attributes.");
        m_imageCount.store(0);
        return false;
    }
    ScreenResources resources{XRRGetScreenResourcesCurrent(m_display, root)};
    if (resources.p == nullptr) {
        LOG_ERROR("Error getting screen resources.");
        m_imageCount.store(0);
        return false;
    }
    for (int o = 0; o < resources.p->noutput; ++o) {
        OutputInfo output{XRRGetOutputInfo(m_display, resources.p, resources.p->outputs[o])};
        if (output.p == nullptr) {
            LOG_ERROR("Error getting output info.");
            continue;
        }
        if (output.p->connection != RR_Connected) continue;
        for (int c = 0; c < output.p->ncrtc; ++c) {
            CrtcInfo crtc{XRRGetCrtcInfo(m_display, resources.p, output.p->crtcs[c])};
            if (crtc.p == nullptr) {
                LOG_ERROR("Error getting CRTC screen info.");
                continue;
            }
            // A CRTC without a mode shows nothing; it gets no image.
            if (crtc.p->width == 0 || crtc.p->height == 0) continue;
            if (FindImage(crtc.p->x, crtc.p->y, crtc.p->width, crtc.p->height) >= 0) continue;
            auto imageA = ShmImage::Create(m_display, attributes.visual, attributes.depth, crtc.p->width,
                                           crtc.p->height);
            auto imageB = imageA ? ShmImage::Create(m_display, attributes.visual, attributes.depth, crtc.p->width,
                                                    crtc.p->height)
                                 : nullptr;
            if (!imageA || !imageB) continue;
            m_images.push_back(std::make_shared<ScreenImage>(root, crtc.p->x, crtc.p->y, crtc.p->width,
                                                             crtc.p->height, std::move(imageA), std::move(imageB)));
        }
    }
    if (m_images.empty()) {
        ServeRootWindow(root, attributes);
        return true;
    }
    m_servingRoot = false;
    m_imageCount.store(static_cast<int>(m_images.size()));
    ReadMonitorInfo(resources.p);
    return true;
}

void ScreenCapture::ServeRootWindow(Window root, const XWindowAttributes& attributes)
{
    // A monitor switched off, a closed lid or every CRTC off: the screen's
    // framebuffer is still there and is exactly when support is needed.
    const auto width = static_cast<uint32_t>(attributes.width);
    const auto height = static_cast<uint32_t>(attributes.height);
    auto imageA = ShmImage::Create(m_display, attributes.visual, attributes.depth, width, height);
    auto imageB = imageA ? ShmImage::Create(m_display, attributes.visual, attributes.depth, width, height) : nullptr;
    std::vector<MonitorRecord> records;
    if (imageA && imageB) {
        m_images.push_back(std::make_shared<ScreenImage>(root, 0, 0, width, height, std::move(imageA),
                                                         std::move(imageB)));
        MonitorRecord record;
        record.imageIndex = 0;
        record.primary = true;
        record.width = width;
        record.height = height;
        record.resolutions = {{width, height}};
        records.push_back(std::move(record));
        if (!m_servingRoot) {
            LOG_WARNING("No connected, lit monitor; serving the whole screen of {}x{} as one monitor.", width,
                        height);
        }
        m_servingRoot = true;
    }
    m_imageCount.store(static_cast<int>(m_images.size()));
    std::lock_guard lock(m_recordsMutex);
    m_records = std::move(records);
}

bool ScreenCapture::RecordsMatchImages() const
{
    std::lock_guard lock(m_recordsMutex);
    std::vector<bool> seen(m_images.size(), false);
    for (const MonitorRecord& record : m_records) {
        if (record.imageIndex >= 0 && static_cast<size_t>(record.imageIndex) < seen.size()) {
            seen[static_cast<size_t>(record.imageIndex)] = true;
        }
    }
    return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

void ScreenCapture::ReadMonitorInfo(XRRScreenResources* resources)
{
    std::vector<MonitorRecord> records;
    for (int c = 0; c < resources->ncrtc; ++c) {
        CrtcInfo crtc{XRRGetCrtcInfo(m_display, resources, resources->crtcs[c])};
        if (crtc.p == nullptr) {
            LOG_ERROR("Error getting CRTC screen info.");
            continue;
        }
        const int image = FindImage(crtc.p->x, crtc.p->y, crtc.p->width, crtc.p->height);
        if (image < 0) continue;
        MonitorRecord record;
        record.crtcId = resources->crtcs[c];
        record.imageIndex = image;
        record.x = crtc.p->x;
        record.y = crtc.p->y;
        record.width = crtc.p->width;
        record.height = crtc.p->height;
        records.push_back(std::move(record));
    }
    ReadMonitorResolutions(resources, records);
    std::lock_guard lock(m_recordsMutex);
    m_records = std::move(records);
}

void ScreenCapture::ReadMonitorResolutions(XRRScreenResources* resources, std::vector<MonitorRecord>& records)
{
    const RROutput primary = XRRGetOutputPrimary(m_display, m_root);
    for (int o = 0; o < resources->noutput; ++o) {
        OutputInfo output{XRRGetOutputInfo(m_display, resources, resources->outputs[o])};
        if (output.p == nullptr) {
            LOG_ERROR("Error getting output info.");
            continue;
        }
        if (output.p->connection != RR_Connected) continue;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (int m = 0; m < output.p->nmode; ++m) {
            for (int s = 0; s < resources->nmode; ++s) {
                if (resources->modes[s].id != output.p->modes[m]) continue;
                std::pair<uint32_t, uint32_t> size{resources->modes[s].width, resources->modes[s].height};
                if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) sizes.push_back(size);
                break;
            }
        }
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const MonitorRecord& r) { return r.crtcId == output.p->crtc; });
        if (record == records.end()) continue;
        record->outputName.assign(output.p->name, static_cast<size_t>(output.p->nameLen));
        record->resolutions = std::move(sizes);
        record->primary = resources->outputs[o] == primary;
    }
}

std::shared_ptr<ScreenImage> ScreenCapture::GrabSelectedImage()
{
    std::shared_ptr<ScreenImage> image = m_images.at(m_selected.load());
    image->Refresh();
    return image;
}
