/*
 * Captures the local X screen, preferring an MIT-SHM image that XShmGetImage refills in place, and
 * otherwise falls back to a fresh XGetImage each frame. Open checks that pixels are 32-bit
 * little-endian with 8-bit red, green and blue, which the encoder reads as BGRX. NextFrame
 * compares each capture with a copy of the last one, tile by tile, through ChangedAreas. Each
 * changed area is encoded as its own JPEG into a per-area buffer. Release frees the segment, the
 * image and the display in that order, and Open calls it first so it can be called again.
 */
#include "sender/X11Source.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ErrorCodes.h"

namespace {

Display* Dpy(void* p) { return static_cast<Display*>(p); }

// X reports failures of requests asynchronously, through a handler that by
// default ends the program; during set-up they only mark the attempt failed.
bool g_xFailed = false;
int CatchXError(Display*, XErrorEvent*) {
    g_xFailed = true;
    return 0;
}

}  // namespace

X11Source::~X11Source() { Release(); }

// The segment is detached from the X server while the display is still open, and the image is
// destroyed before the display is closed. A shmaddr of -1 marks a failed shmat and is not
// detached.
void X11Source::Release() {
    Display* d = Dpy(m_display);
    auto* img = static_cast<XImage*>(m_image);
    auto* shm = static_cast<XShmSegmentInfo*>(m_shm);
    if (shm != nullptr) {
        if (d != nullptr) XShmDetach(d, shm);
        if (img != nullptr) {
            img->data = nullptr;  // the segment, not Xlib's memory
        }
        if (shm->shmaddr != nullptr && shm->shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm->shmaddr);
        delete shm;
    }
    if (img != nullptr) XDestroyImage(img);
    if (d != nullptr) XCloseDisplay(d);
    m_display = m_image = m_shm = nullptr;
}

std::string X11Source::Describe() const {
    char t[96];
    std::snprintf(t, sizeof t, "X screen %dx%d%s", m_width, m_height, m_shm != nullptr ? " (XShm)" : "");
    return t;
}

// Any non-zero size is refused, because the frame is always the whole screen.
int32_t X11Source::Open(int width, int height, int, int) {
    Release();
    if (width != 0 || height != 0) return SetError(zverr::kOpenCaptureFailed, "the X screen cannot be scaled");
    Display* d = XOpenDisplay(m_displayName.empty() ? nullptr : m_displayName.c_str());
    if (d == nullptr) return SetError(zverr::kOpenCaptureFailed, "cannot open the X display (is DISPLAY set?)");
    m_display = d;
    const int screen = DefaultScreen(d);
    m_root = RootWindow(d, screen);
    m_width = DisplayWidth(d, screen);
    m_height = DisplayHeight(d, screen);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);

    // Every failing step of the shared-memory setup falls through to cleanup and leaves m_image
    // null, so Capture switches to XGetImage instead of failing Open.
    if (XShmQueryExtension(d)) {
        auto* shm = new XShmSegmentInfo{};
        XImage* img = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, shm,
                                      static_cast<unsigned>(m_width), static_cast<unsigned>(m_height));
        bool ok = img != nullptr;
        if (ok) {
            shm->shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
            ok = shm->shmid >= 0;
        }
        if (ok) {
            shm->shmaddr = img->data = static_cast<char*>(shmat(shm->shmid, nullptr, 0));
            ok = shm->shmaddr != reinterpret_cast<char*>(-1);
        }
        if (ok) {
            shm->readOnly = False;
            g_xFailed = false;
            XErrorHandler old = XSetErrorHandler(CatchXError);
            // XSync forces the server's reply to the attach while CatchXError is installed, so an
            // attach error sets g_xFailed here instead of ending the program later.
            XShmAttach(d, shm);
            XSync(d, False);
            XSetErrorHandler(old);
            ok = !g_xFailed;
        }
        // Marked for removal at once: it goes away with the last detach, even on a crash.
        if (shm->shmid >= 0) shmctl(shm->shmid, IPC_RMID, nullptr);
        if (ok) {
            m_image = img;
            m_shm = shm;
        } else {
            if (shm->shmaddr != nullptr && shm->shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm->shmaddr);
            if (img != nullptr) {
                img->data = nullptr;
                XDestroyImage(img);
            }
            delete shm;
        }
    }
    // The first capture runs before the format check, because without shared memory it is the
    // capture that creates the image to check.
    int32_t r = Capture();
    if (r < 0) {
        Release();
        return r;
    }
    auto* img = static_cast<XImage*>(m_image);
    // These masks with LSBFirst put each pixel in memory as blue, green, red, then an unused byte,
    // matching the BGRX input given to the encoder.
    if (img->bits_per_pixel != 32 || img->red_mask != 0xFF0000 || img->green_mask != 0xFF00 ||
        img->blue_mask != 0xFF || img->byte_order != LSBFirst) {
        Release();
        return SetError(zverr::kOpenCaptureFailed, "unsupported X visual (needs 24-bit TrueColor in 32-bit pixels)");
    }
    m_pitch = img->bytes_per_line;
    m_first = true;
    return SetError(0);
}

int32_t X11Source::Capture() {
    Display* d = Dpy(m_display);
    if (m_shm != nullptr) {
        if (!XShmGetImage(d, m_root, static_cast<XImage*>(m_image), 0, 0, AllPlanes))
            return SetError(zverr::kStartCaptureFailed);
        return 0;
    }
    // Without shared memory, each frame frees the last image and fetches a new one, so img->data
    // moves from call to call. NextFrame keeps its own copy for the next comparison.
    if (m_image != nullptr) XDestroyImage(static_cast<XImage*>(m_image));
    m_image = XGetImage(d, m_root, 0, 0, static_cast<unsigned>(m_width), static_cast<unsigned>(m_height), AllPlanes,
                        ZPixmap);
    if (m_image == nullptr) return SetError(zverr::kStartCaptureFailed);
    return 0;
}

// The frame is cut into 64-pixel tiles, and a tile counts as dirty as soon as one of its rows
// differs. Within a tile row, consecutive dirty tiles form one run.
std::vector<X11Source::Area> X11Source::ChangedAreas(const uint8_t* prev, const uint8_t* cur, int width, int height,
                                                     int pitch) {
    const int tilesX = (width + kTile - 1) / kTile, tilesY = (height + kTile - 1) / kTile;
    std::vector<Area> done, open;  // open: rectangles that may still grow downwards
    for (int ty = 0; ty < tilesY; ++ty) {
        const int y0 = ty * kTile, y1 = std::min(height, y0 + kTile);
        std::vector<Area> runs;
        int runStart = -1;
        // The loop runs one step past the last tile and treats it as clean, so a run reaching the
        // right edge is still closed. With width 1000 there are 16 tiles and the last is 40
        // pixels, 160 bytes per row.
        for (int tx = 0; tx <= tilesX; ++tx) {
            bool dirty = false;
            if (tx < tilesX) {
                const int x0 = tx * kTile, bytes = (std::min(width, x0 + kTile) - x0) * 4;
                for (int y = y0; y < y1 && !dirty; ++y) {
                    const size_t off = static_cast<size_t>(y) * pitch + static_cast<size_t>(x0) * 4;
                    dirty = std::memcmp(prev + off, cur + off, static_cast<size_t>(bytes)) != 0;
                }
            }
            if (dirty && runStart < 0) runStart = tx;
            if (!dirty && runStart >= 0) {
                const int x0 = runStart * kTile, x1 = std::min(width, tx * kTile);
                runs.push_back(Area{x0, y0, x1 - x0, y1 - y0});
                runStart = -1;
            }
        }
        // A run directly below an open rectangle of the same columns extends it.
        std::vector<Area> next;
        // A run extends an open rectangle only when its x and width match exactly. Open rectangles
        // not extended by this row are final and move to done.
        for (Area& r : runs) {
            auto it = std::find_if(open.begin(), open.end(), [&](const Area& o) {
                return o.x == r.x && o.width == r.width && o.y + o.height == r.y;
            });
            if (it != open.end()) {
                it->height += r.height;
                next.push_back(*it);
                open.erase(it);
            } else {
                next.push_back(r);
            }
        }
        done.insert(done.end(), open.begin(), open.end());
        open = std::move(next);
    }
    done.insert(done.end(), open.begin(), open.end());
    // With more than 32 rectangles, all are replaced by their bounding box, so one frame never
    // needs more than 32 encodes.
    if (done.size() > kMaxRects) {
        int x0 = width, y0 = height, x1 = 0, y1 = 0;
        for (const Area& a : done) {
            x0 = std::min(x0, a.x);
            y0 = std::min(y0, a.y);
            x1 = std::max(x1, a.x + a.width);
            y1 = std::max(y1, a.y + a.height);
        }
        done.assign(1, Area{x0, y0, x1 - x0, y1 - y0});
    }
    return done;
}

int32_t X11Source::NextFrame(std::vector<Rect>& rects) {
    rects.clear();
    if (m_display == nullptr) return SetError(zverr::kOpenCaptureFailed, "not open");
    int32_t r = Capture();
    if (r < 0) return r;
    auto* img = static_cast<XImage*>(m_image);
    const uint8_t* cur = reinterpret_cast<const uint8_t*>(img->data);
    const size_t bytes = static_cast<size_t>(m_pitch) * m_height;
    std::vector<Area> areas;
    // The first frame, or a size that no longer matches the saved copy, sends the whole screen. An
    // unchanged screen returns 0 with no rectangles.
    if (m_first || m_prev.size() != bytes) {
        areas.push_back(Area{0, 0, m_width, m_height});
        m_first = false;
    } else {
        areas = ChangedAreas(m_prev.data(), cur, m_width, m_height, m_pitch);
    }
    if (areas.empty()) return 0;
    // The copy is updated before encoding, so after an encode error the next frame compares
    // against this capture.
    m_prev.assign(cur, cur + bytes);
    // The JPEG buffers only grow, and each returned rectangle points into its own buffer, valid
    // until the next call.
    if (m_jpegs.size() < areas.size()) m_jpegs.resize(areas.size());
    for (size_t i = 0; i < areas.size(); ++i) {
        const Area& a = areas[i];
        const uint8_t* start = cur + static_cast<size_t>(a.y) * m_pitch + static_cast<size_t>(a.x) * 4;
        // Each area is encoded straight from the capture, starting at its top-left pixel and
        // stepping a full screen pitch per row.
        int32_t n = m_encoder.Encode(start, a.width, m_pitch, a.height, JpegEncoder::Pixels::BGRX, m_quality, m_jpegs[i]);
        if (n < 0) {
            CopyError(m_encoder);
            return n;
        }
        rects.push_back(Rect{a.x, a.y, a.width, a.height, m_jpegs[i].data(), static_cast<size_t>(n)});
    }
    return 0;
}
