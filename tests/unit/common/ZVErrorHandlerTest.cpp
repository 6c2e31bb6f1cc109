#include "common/ZVErrorHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/ErrorCodes.h"

namespace {

class Component : public ZVErrorHandler {
public:
    int FailAt(int32_t code, const std::string& d1 = {}, const std::string& d2 = {}) {
        line = __LINE__ + 1;
        return SetError(code, d1, d2);
    }
    int Succeed() {
        line = __LINE__ + 1;
        return SetError(0);
    }
    int line = 0;
};

std::string Loc(const Component& c) { return "ZVErrorHandlerTest.cpp:" + std::to_string(c.line); }

TEST(ZVErrorHandler, FreshObjectIsOkWithEmptyLocation) {
    Component c;
    EXPECT_EQ(c.GetErrorCode(), 0);
    EXPECT_EQ(c.GetErrorMessage(), "OK [:0]");
    EXPECT_EQ(c.GetErrorLocation(), ":0");
}

TEST(ZVErrorHandler, TableRowTakesBothDetailsAndLocation) {
    Component c;
    EXPECT_EQ(c.FailAt(zverr::kResponseTimeout, "GetKey", "30"), zverr::kResponseTimeout);
    EXPECT_EQ(c.GetErrorCode(), zverr::kResponseTimeout);
    EXPECT_EQ(c.GetErrorMessage(),
              "GetKey command failed to receive response packet within 30 seconds. [" + Loc(c) + "]");
    EXPECT_EQ(c.GetErrorLocation(), Loc(c));
}

}  // namespace
