// Boost.URL's compiled part, built into this package (Debian's libboost1.81-dev ships it as
// headers; no library to link).
#include <boost/url/src.hpp>
