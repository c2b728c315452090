// Linked into the core and action test programs: when LUMENFOLD_ECHO_DUMP_DIR
// names a folder, every message a CapturingLog keeps (the echoes the tests
// compare) is also written there as <suite>.<test>.<n>.json, n counting from 1
// within one test ('/' of parameterised names written as '~'). Without the
// variable nothing changes.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "schema/tests/EchoFiles.h"
#include "support/Fixtures.h"

namespace {

std::string& dumpFolder() {
    static std::string folder;
    return folder;
}

std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info == nullptr ? std::string("outside-a-test")
                                       : std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '~';
        }
    }
    return name;
}

void keepEcho(const std::wstring& message) {
    static std::map<std::string, int> counts;
    const std::string name = currentTestName();
    const std::string path =
        dumpFolder() + "/" + name + "." + std::to_string(++counts[name]) + ".json";
    if (!LumenfoldSchemaTest::writeEchoFile(path, message)) {
        // A lost echo would let the check pass on fewer documents than the
        // tests made.
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

[[maybe_unused]] const bool gInstalled = [] {
    const char* folder = std::getenv("LUMENFOLD_ECHO_DUMP_DIR");
    if (folder != nullptr && *folder != '\0') {
        dumpFolder() = folder;
        LumenfoldTest::gKeptMessageObserver = &keepEcho;
    }
    return true;
}();

}  // namespace
