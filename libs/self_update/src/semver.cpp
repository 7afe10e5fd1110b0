// The release versions' rules live in common/semver.hpp; this unit only keeps the header built on
// its own.
#include "self_update/semver.hpp"
