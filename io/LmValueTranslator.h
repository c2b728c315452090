// The conversion of a number or a truth value to a property tree's text,
// as the tree's default stream translator makes it, except that running out
// of memory is raised as std::bad_alloc: the default translator's stream
// swallows the allocation failure, and the tree raises ptree_bad_data, which
// a host takes for a refusal of the event's content. Internal: not
// installed.
#pragma once

#include <ios>
#include <locale>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/property_tree/id_translator.hpp>
#include <boost/property_tree/stream_translator.hpp>

namespace Vantrel::Lumenfold::IO {

template <typename Value>
class LmValueTranslator {
public:
    using internal_type = std::wstring;
    using external_type = Value;

    // Answers the text, or nothing when the stream refused the value (a
    // locale's facet that fails, say): the tree then raises ptree_bad_data
    // as before. Throws std::bad_alloc.
    boost::optional<std::wstring> put_value(const Value& value) const {
        std::wostringstream stream;
        stream.imbue(mLocale);
        // With badbit in the mask the stream rethrows what its buffer or a
        // facet threw, instead of only setting its state.
        stream.exceptions(std::ios_base::badbit);
        try {
            boost::property_tree::customize_stream<wchar_t, std::char_traits<wchar_t>,
                                                   Value>::insert(stream, value);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return boost::none;
        }
        if (!stream) {
            return boost::none;
        }
        return stream.str();
    }

private:
    std::locale mLocale;  // the global locale when the conversion starts
};

// The translator a tree's write of a Value takes: a text as it is (the
// identity), any other value through LmValueTranslator.
template <typename Value>
using LmTranslatorOf =
    std::conditional_t<std::is_same_v<Value, std::wstring>,
                       boost::property_tree::id_translator<std::wstring>, LmValueTranslator<Value>>;

}  // namespace Vantrel::Lumenfold::IO
