/*
 * Keeps the object's current error as a record of code, two details and source location, turns it
 * into text and logs it. SetErrorAt fills the record under the error lock. For negative codes it
 * also formats the message and writes it to the handler's log, which is the embedded log until
 * SetLog names another. Texts come from a fixed table of formats, or, for codes outside it, from
 * the system text of the negated code taken as an errno. SaveError and RestoreError keep one spare
 * record, and CopyError takes another handler's current record.
 */
#include "common/ZVErrorHandler.h"

#include <cstring>
#include <limits>

#include "common/ErrorCodes.h"

namespace {

// One table row: a negative code and its format, whose "%s" take the details in order.
struct MessageRow {
    int32_t code;
    const char* format;
};

// Looked up by code only; the first match wins.
const MessageRow kMessageTable[] = {
    {-6527001, "Failed to create object: %s"},
    {-6527002, "Function reentry is not allowed: %s"},
    {-6527003, "Out of memory! Failed to allocate %s bytes memory."},
    {-6527004, "Failed to init object: %s"},
    {-6527005, "Receiver version is too old to support this operation: %s"},
    {-6528001, "No TCP connection could be built to IP:%s Port:%s"},
    {-6528002, "The connection has been gracefully closed."},
    {-6528004, "It's invliad to specify empty port number vector (vecPort) to OpenConnect()."},
    {-6528005, "Previous network thread is still busy at closing itself, please wait a moment then retry."},
    {-6528006,
     "It's OK to build connection, but server handshake was failed. This problem is probably caused by "
     "anti-virus or firewall software."},
    {-6528101, "%s command failed to receive response packet within %s seconds."},
    {-6528102, "Device ROLL aliveness message timeout."},
    {-6528103, "Device returned fail on getting video position."},
    {-6528104, "Can't init any UDP broadcast socket between this port range: %s"},
    {-6528105, "Device returned fail on getting video duration."},
    {-6528201, "Failed to open screen capture engine: %s"},
    {-6528202, "Failed to start screen capture engine."},
    {-6528203, "Already tried to send image block several times, but still failed."},
    {-6528205, "Failed to load JPEG encoder library."},
    {-6528206, "Failed to open jpeg file engine: %s"},
    {-6528207, "Failed to open H264 encoder library: %s"},
    // Names the user only; a password never reaches an error detail.
    {-6528301, "Login was rejected for user: %s"},
    {-6528302, "Unable to start play image due to device is occupied."},
    {-6528303, "Device returned fail on stopping play image."},
    {-6528304, "Device returned fail on playing video stream."},
    {-6528305, "No available inbound port could be found for video. Please check your firewall setting."},
    {-6528306, "VRXClient is disconnected."},
    {-6528307, "Device returned fail on stopping video stream."},
    {-6528308, "Device returned fail on pausing video stream."},
    {-6528309, "Device returned fail on setting video volume."},
    {-6528310, "Device returned fail on seeking video stream."},
    {-6528313, "Can't open video file: %s"},
    {-6528314, "Unsupported video file format."},
    {-6528315, "Internal error - Failed to convert video offset: %s"},
    {-6528316,
     "The projector is in the conference mode. Only the conference admin can assign someone to project."},
    {-6528317, "There is already a %s logged in."},
    {-6528318, "Device returned fail on hiding screen."},
    {-6528319, "Internal error - BackupAccel() failed."},
    {-6528320, "Failed to change Windows display setting for better projection performance: %s."},
    {-6528321, "Device returned fail on changing value -> name:%s, value:%s"},
    {-6528322, "Failed to create log file \"%s\""},
    {-6528323, "Device is busy. Can't play video at this moment."},
    {-6528324, "This program does not have JPEG encoder for device JPEG image requirement."},
    {-6528325, "File does not exist: %s"},
    {-6528326, "Receiver is too old to support network quality in prebuf mode."},
    // Rows of add-on components of other editions; never recorded here.
    {-6528401, "Conference add-on: failed to open the conference session: %s"},
    {-6528402, "Conference add-on: the conference admin has not logged in."},
    {-6528403, "Conference add-on: only the conference admin may do this: %s"},
    {-6528404, "Conference add-on: the participant list is full."},
    {-6528405, "Conference add-on: participant not found: %s"},
    {-6528406, "Conference add-on: the conference session has ended."},
    {-6528501, "File sharing add-on: failed to open the file transfer channel: %s"},
    {-6528502, "File sharing add-on: the peer refused the file: %s"},
    {-6528503, "File sharing add-on: the file transfer was cancelled."},
    {-6528504, "File sharing add-on: not enough disk space to receive %s bytes."},
    {-6528505, "File sharing add-on: failed to write the received file: %s"},
    {-6528506, "File sharing add-on: the file transfer timed out after %s seconds."},
    {-6528507, "File sharing add-on: the file is too large: %s"},
    {-6528601, "Remote control add-on: failed to open the control channel: %s"},
    {-6528602, "Remote control add-on: remote control is disabled on this device."},
    {-6528603, "Remote control add-on: the controlling peer is not allowed: %s"},
    {-6528604, "Remote control add-on: the control session was lost."},
    {-6528701, "No server socket can be bound successfully."},
};

// Limit in bytes of a formatted message, applied after substitution.
constexpr size_t kMaxMessageChars = 1024;

const char* FindFormat(int32_t code) {
    for (const MessageRow& row : kMessageTable) {
        if (row.code == code) return row.format;
    }
    return nullptr;
}

// Substitutes the first "%s" by detail1 and the second by detail2 (further
// ones by nothing); "%%" is a percent sign. Cut at the message limit, never
// inside a UTF-8 sequence.
std::string FormatRow(const char* format, const std::string& detail1, const std::string& detail2) {
    std::string out;
    int arg = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        // A '%' as the last character reads the terminator as p[1], matches neither pair and is
        // copied as it is.
        if (p[0] == '%' && p[1] == 's') {
            if (arg == 0) out += detail1;
            else if (arg == 1) out += detail2;
            ++arg;
            // Skips the 's' so the loop's ++p moves past the whole pair.
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out += '%';
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.size() > kMaxMessageChars) {
        // out[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
        // cut moves back, so a character straddling byte 1024 is dropped whole instead of split.
        size_t cut = kMaxMessageChars;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// strerror_r comes in two flavours; both are handled.
[[maybe_unused]] const char* PickStrerror(int rc, const char* buf) { return rc == 0 ? buf : ""; }
// GNU flavour: returns the text pointer, which may point to a static string rather than buf.
[[maybe_unused]] const char* PickStrerror(const char* rc, const char*) { return rc != nullptr ? rc : ""; }

std::string SystemErrorText(int32_t code) {
    // Negated in 64 bits so INT32_MIN does not overflow: -(-2147483648) is 2147483648, above
    // INT_MAX, and yields no text; zero or positive codes yield none either.
    int64_t num = -static_cast<int64_t>(code);
    if (num <= 0 || num > std::numeric_limits<int>::max()) return std::string();
    int err = static_cast<int>(num);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // glibc invents "Unknown error N" for numbers it has no text for; those get none.
    if (strerrorname_np(err) == nullptr) return std::string();
#endif
    char buf[256];
    buf[0] = '\0';
    // Overload resolution on strerror_r's return type picks the matching flavour; a failure gives
    // an empty text.
    return std::string(PickStrerror(strerror_r(err, buf, sizeof(buf)), buf));
}

}  // namespace

// Error lines go to the handler's embedded log until SetLog names another.
ZVErrorHandler::ZVErrorHandler() : m_pLog(&m_embeddedLog) {}

ZVErrorHandler::~ZVErrorHandler() = default;

std::string ZVErrorHandler::FormatMessage(int32_t code, const std::string& detail1, const std::string& detail2) {
    // Zero and positive codes are not errors and give "OK" whatever the details.
    if (code >= 0) return "OK";
    if (const char* format = FindFormat(code)) return FormatRow(format, detail1, detail2);
    // A code without a row is read as a negated errno. -N gives the system text of errno N
    // followed by detail1, or detail1 alone when the system has no text for N.
    return SystemErrorText(code) + detail1;
}

std::string ZVErrorHandler::GetErrorMessage() {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    std::string message = FormatMessage(m_cur.code, m_cur.detail1, m_cur.detail2);
    // For code -6528313 with detail1 "a.mp4" set at player.cpp:40, the result is "Can't open video
    // file: a.mp4 [player.cpp:40]".
    message += " [";
    message += GetErrorLocation();
    message += "]";
    // The text is kept in the current record, so SaveError and CopyError carry it along.
    m_cur.message = std::move(message);
    return m_cur.message;
}

void ZVErrorHandler::CopyRecord(Record& to, const Record& from) {
    if (&to == &from) return;
    // The code is copied through atomic_ref, the same way SetErrorAt stores it. The strings rely
    // on the error lock the callers hold.
    std::atomic_ref<int32_t>(to.code)
        .store(std::atomic_ref<int32_t>(const_cast<int32_t&>(from.code)).load(std::memory_order_relaxed),
               std::memory_order_relaxed);
    to.message = from.message;
    to.detail1 = from.detail1;
    to.detail2 = from.detail2;
    to.line = from.line;
    to.file = from.file;
    to.lineText = from.lineText;
}

void ZVErrorHandler::SaveError() {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    // Only one saved record exists: a second SaveError overwrites the first.
    CopyRecord(m_saved, m_cur);
}

void ZVErrorHandler::RestoreError() {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    CopyRecord(m_cur, m_saved);
}

void ZVErrorHandler::CopyError(const ZVErrorHandler& other) {
    // Copying from itself is skipped. The scoped_lock that follows takes both locks without
    // deadlock, even when two handlers copy from each other at once.
    if (&other == this) return;
    // The other object's threads may be recording an error right now.
    std::scoped_lock g(m_errorLock, other.m_errorLock);
    CopyRecord(m_cur, other.m_cur);
}

std::string ZVErrorHandler::GetErrorLocation() {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    // lineText is refreshed from line on each call, so it follows the latest SetErrorAt.
    m_cur.lineText = std::to_string(m_cur.line);
    m_strLocation = m_cur.file + ":" + m_cur.lineText;
    return m_strLocation;
}

std::string ZVErrorHandler::GetErrorDetail1() const {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    return m_cur.detail1;
}

std::string ZVErrorHandler::GetErrorDetail2() const {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    return m_cur.detail2;
}

// The pointer is not owned. A null one turns error logging off, since the log macros test for
// null.
void ZVErrorHandler::SetLog(LogContext* log) { m_pLog = log; }

int32_t ZVErrorHandler::SetErrorAt(const char* file, int line, int32_t code, const std::string& detail1,
                                   const std::string& detail2) {
    std::lock_guard<std::recursive_mutex> g(m_errorLock);
    // Code, details and line are replaced for every code, including zero and positive ones.
    std::atomic_ref<int32_t>(m_cur.code).store(code, std::memory_order_relaxed);
    m_cur.detail1 = detail1;
    m_cur.detail2 = detail2;
    m_cur.line = line;
    // Only negative codes update the file and write a log line; a success code leaves the previous
    // file name in the record.
    if (code < 0) {
        m_cur.file = LogBaseName(file);
        // GetErrorMessage re-takes the recursive error lock held here. Its text goes in as a %s
        // argument, so any '%' in the details prints literally.
        const std::string message = GetErrorMessage();
        LogPlain(m_pLog, LOG_ERROR, "ErrorCode=%d -> %s", code, message.c_str());
    }
    // Returning the code lets a caller record and return an error in one statement.
    return code;
}
