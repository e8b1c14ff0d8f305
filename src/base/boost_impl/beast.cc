// Beast's own (non-template) code: the HTTP parser, field tables, error
// categories. Compiled once; every translation unit is built with
// BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
