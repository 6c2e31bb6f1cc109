#include "sender/JpegEncoder.h"

#include <turbojpeg.h>

#include "common/ErrorCodes.h"

JpegEncoder::JpegEncoder() { m_handle = tjInitCompress(); }

JpegEncoder::~JpegEncoder() {
    if (m_handle != nullptr) tjDestroy(static_cast<tjhandle>(m_handle));
}

int32_t JpegEncoder::Encode(const uint8_t* pixels, int width, int pitch, int height, Pixels format, int quality,
                            std::vector<uint8_t>& out) {
    if (m_handle == nullptr) return SetError(zverr::kLoadJpegEncoderFailed);
    int pf = format == Pixels::RGB ? TJPF_RGB : format == Pixels::BGR ? TJPF_BGR : TJPF_BGRX;
    unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return SetError(zverr::kNoJpegEncoder);
    if (out.size() < bound) out.resize(bound);
    unsigned char* dst = out.data();
    unsigned long size = bound;
    if (tjCompress2(static_cast<tjhandle>(m_handle), pixels, width, pitch, height, pf, &dst, &size, TJSAMP_420,
                    quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
        return SetError(zverr::kNoJpegEncoder, tjGetErrorStr2(static_cast<tjhandle>(m_handle)));
    return static_cast<int32_t>(size);
}
