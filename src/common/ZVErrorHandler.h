#pragma once
// Error record every long-lived component carries: code, two detail texts and
// where it was recorded; and the log context the component writes through.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/LogContext.h"

class ZVErrorHandler {
public:
    ZVErrorHandler();
    virtual ~ZVErrorHandler();
    ZVErrorHandler(const ZVErrorHandler&) = delete;
    ZVErrorHandler& operator=(const ZVErrorHandler&) = delete;

    // Full message of the current error: table row (or system text for a negated
    // errno) with the details, then " [file:line]". "OK [file:line]" on success.
    // The text is also kept in the record; the caller gets its own copy, taken
    // under the error lock, because another thread may record an error at any time.
    virtual std::string GetErrorMessage();
    // Takes no lock; the code is read atomically so a reader on another thread
    // sees either the old or the new code.
    virtual int32_t GetErrorCode() const {
        return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_cur.code)).load(std::memory_order_relaxed);
    }
    virtual void SaveError();
    virtual void RestoreError();
    virtual void CopyError(const ZVErrorHandler& other);
    // Source file, ":" and the decimal source line.
    virtual std::string GetErrorLocation();
    virtual void SetLog(LogContext* log);
    virtual LogContext* GetLog() const { return m_pLog; }

    std::string GetErrorDetail1() const;
    std::string GetErrorDetail2() const;

    // Records an error (or, with code >= 0, clears the previous one); a negative
    // code also writes "ErrorCode=%d -> %s" at ERROR level. Returns code.
    // Use the SetError(code, detail1, detail2) macro so the location is recorded.
    int32_t SetErrorAt(const char* file, int line, int32_t code, const std::string& detail1 = std::string(),
                       const std::string& detail2 = std::string());

    // Message for a code and details without an object (no location part).
    static std::string FormatMessage(int32_t code, const std::string& detail1, const std::string& detail2);

protected:
    struct Record {
        int32_t code = 0;
        std::string message, detail1, detail2;
        int32_t line = 0;
        std::string file, lineText;
    };
    // Field-wise copy whose code store pairs with the atomic read of GetErrorCode.
    static void CopyRecord(Record& to, const Record& from);

    Record m_cur;
    Record m_saved;
    std::string m_strLocation;
    LogContext* m_pLog;
    LogContext m_embeddedLog;
    mutable std::recursive_mutex m_errorLock;
};

// Records an error on the current object with the file and line of this statement.
#define SetError(...) SetErrorAt(__FILE__, __LINE__, __VA_ARGS__)
