#pragma once
// The system's own error codes (their texts are in ZVErrorHandler.cpp).
#include <cstdint>

namespace zverr {
constexpr int32_t kCreateObject = -6527001;        // "Failed to create object: %s"
constexpr int32_t kReentry = -6527002;             // "Function reentry is not allowed: %s"
constexpr int32_t kOutOfMemory = -6527003;         // "Out of memory! Failed to allocate %s bytes memory."
constexpr int32_t kInitObject = -6527004;          // "Failed to init object: %s"
constexpr int32_t kReceiverTooOld = -6527005;
constexpr int32_t kNoConnection = -6528001;        // "No TCP connection could be built to IP:%s Port:%s"
constexpr int32_t kGracefullyClosed = -6528002;
constexpr int32_t kEmptyPortVector = -6528004;
constexpr int32_t kNetThreadBusy = -6528005;
constexpr int32_t kHandshakeFailed = -6528006;
constexpr int32_t kResponseTimeout = -6528101;     // "%s command failed to receive response packet within %s seconds."
constexpr int32_t kRollTimeout = -6528102;
constexpr int32_t kVideoPositionFailed = -6528103;
constexpr int32_t kNoBroadcastSocket = -6528104;
constexpr int32_t kVideoDurationFailed = -6528105;
constexpr int32_t kLoginRejected = -6528301;
constexpr int32_t kDeviceOccupied = -6528302;      // "Unable to start play image due to device is occupied."
constexpr int32_t kStopImageFailed = -6528303;
constexpr int32_t kNoServerSocket = -6528701;      // "No server socket can be bound successfully."
}  // namespace zverr
