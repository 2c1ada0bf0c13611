// Boost.URL's compiled part, in a source of its own: it takes long to build
// and never changes, so editing the address rules does not rebuild it.
#include <boost/url/src.hpp>
