// Boost.JSON compiled once for the whole program (only its push parser is used, by the sensor
// intake). Costly to compile, so it sits alone in this unit.
#include <boost/json/src.hpp>
