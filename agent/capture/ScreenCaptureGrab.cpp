// What the capture loop grabs each turn: everything for a whole frame and
// for the periodic full comparison, otherwise only what the X server
// reported as drawn to (nothing at all on a still screen).

#include "agent/capture/ScreenCapture.h"

void ScreenCapture::SetClock(FrameRateMeter::Clock clock, FrameRateMeter::SleepUntil sleepUntil)
{
    m_frameRate = FrameRateMeter(std::move(clock), std::move(sleepUntil));
}

std::shared_ptr<ScreenImage> ScreenCapture::GrabForTurn()
{
    std::shared_ptr<ScreenImage> image = m_images.at(m_selected.load());
    if (m_grabObserver) image->SetGrabObserver(m_grabObserver);
    const int64_t now = m_frameRate.Now();
    DamageWatcher::Plan plan;
    if (!m_fullFrame && image->CanRefreshAreas()) {
        plan = m_damage.NextGrab(image->X(), image->Y(), image->Width(), image->Height(), now);
    }
    switch (plan.kind) {
    case DamageWatcher::GrabKind::Nothing:
        return nullptr;
    case DamageWatcher::GrabKind::Areas:
        image->RefreshAreas(plan.areas);
        return image;
    case DamageWatcher::GrabKind::Whole:
        break;
    }
    image->Refresh();
    m_damage.FullGrabDone(now);
    return image;
}
