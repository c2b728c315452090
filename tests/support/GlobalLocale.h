// Makes a locale the process's global one for a scope.
#pragma once

#include <locale>

namespace LumenfoldTest {

// Makes the locale the process's global one and puts the previous one back.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : mPrevious(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(mPrevious); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::locale mPrevious;
};

}  // namespace LumenfoldTest
