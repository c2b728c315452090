// A number-writing facet that refuses some values, so that the property
// tree's conversions can be made to fail: put in a locale made global, the
// refused values throw, the conversion stream turns that into its bad state,
// and the property tree raises ptree_bad_data. Every other value is written
// as the standard facet writes it.
#pragma once

#include <ios>
#include <locale>

namespace LumenfoldTest {

class FailingNumPut : public std::num_put<wchar_t> {
public:
    // The 32-bit and 64-bit integer refused.
    static constexpr long long kRefusedInteger = 13;

    // With refuseFalse, the truth value false is refused too.
    explicit FailingNumPut(bool refuseFalse) : mRefuseFalse(refuseFalse) {}

protected:
    iter_type do_put(iter_type out, std::ios_base& s, wchar_t fill, long v) const override {
        refuseIf(v == kRefusedInteger);
        return std::num_put<wchar_t>::do_put(out, s, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& s, wchar_t fill, long long v) const override {
        refuseIf(v == kRefusedInteger);
        return std::num_put<wchar_t>::do_put(out, s, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& s, wchar_t fill, bool v) const override {
        refuseIf(mRefuseFalse && !v);
        return std::num_put<wchar_t>::do_put(out, s, fill, v);
    }

private:
    static void refuseIf(bool refuse) {
        if (refuse) {
            throw std::ios_base::failure("conversion refused");
        }
    }

    bool mRefuseFalse;
};

}  // namespace LumenfoldTest
