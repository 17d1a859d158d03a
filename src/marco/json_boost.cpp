// Boost.JSON compiled once for the whole program. Its push parser reads the two big inputs
// straight into typed records (sensor batches, the sealed memory file), several times faster
// than building a generic value first; everything else reads JSON through marco::json.
#include <boost/json/src.hpp>
