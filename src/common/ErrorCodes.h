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
constexpr int32_t kOpenCaptureFailed = -6528201;
constexpr int32_t kStartCaptureFailed = -6528202;
constexpr int32_t kSendBlockFailed = -6528203;
constexpr int32_t kLoadJpegEncoderFailed = -6528205;
constexpr int32_t kOpenJpegFileFailed = -6528206;
constexpr int32_t kOpenH264EncoderFailed = -6528207;
constexpr int32_t kLoginRejected = -6528301;        // detail 1: the user name (never the password)
constexpr int32_t kDeviceOccupied = -6528302;      // "Unable to start play image due to device is occupied."
constexpr int32_t kStopImageFailed = -6528303;
constexpr int32_t kPlayVideoFailed = -6528304;
constexpr int32_t kNoInboundVideoPort = -6528305;
constexpr int32_t kVrxDisconnected = -6528306;
constexpr int32_t kStopVideoFailed = -6528307;
constexpr int32_t kPauseVideoFailed = -6528308;
constexpr int32_t kSetVolumeFailed = -6528309;
constexpr int32_t kSeekVideoFailed = -6528310;
constexpr int32_t kOpenVideoFileFailed = -6528313;   // "Can't open video file: %s"
constexpr int32_t kUnsupportedVideoFormat = -6528314;
constexpr int32_t kVideoOffsetFailed = -6528315;
constexpr int32_t kConferenceMode = -6528316;
constexpr int32_t kAlreadyLoggedIn = -6528317;       // "There is already a %s logged in."
constexpr int32_t kHideScreenFailed = -6528318;
constexpr int32_t kBackupAccelFailed = -6528319;
constexpr int32_t kDisplaySettingFailed = -6528320;
constexpr int32_t kChangeValueFailed = -6528321;     // name, value
constexpr int32_t kCreateLogFileFailed = -6528322;   // "Failed to create log file \"%s\""
constexpr int32_t kDeviceBusy = -6528323;
constexpr int32_t kNoJpegEncoder = -6528324;
constexpr int32_t kFileNotFound = -6528325;          // "File does not exist: %s"
constexpr int32_t kNoPrebufNetQuality = -6528326;
constexpr int32_t kNoServerSocket = -6528701;      // "No server socket can be bound successfully."
}  // namespace zverr
