// Archive entry names, held to one rule before any archive reader of the
// launcher places an entry on disk: the bundle installer's ZIP and the
// self-update's tar alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// An entry's name as its parts joined by "/", without empty and "." parts:
// "a//./b/" is "a/b", and a name of no other parts is "". None when any part
// is "..", wherever it stands, even where the name would come back down
// ("a/../b"): a name that climbs is refused, never resolved. A leading "/"
// is dropped with the empty part it begins; what an absolute name may mean
// is the caller's to say.
std::optional<std::string> normal_entry_path(std::string_view name);

}  // namespace kestrune
