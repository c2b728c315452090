// Internal: the start-time text of an analytics action.
#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Vantrel::Lumenfold::Analytics {

// The ISO 8601 extended text of t cut to milliseconds and marked as UTC
// (YYYY-MM-DDTHH:MM:SS.mmmZ; truncated, never rounded). A time whose
// microsecond fraction is zero gives YYYY-MM-DDTHH:MM:SS, without "Z".
std::wstring startTimeText(const boost::posix_time::ptime& t);

}  // namespace Vantrel::Lumenfold::Analytics
