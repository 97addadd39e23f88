// The whole of Boost.JSON in one translation unit, built with the fuzz targets' coverage
// instrumentation; its definitions take the place of the shared library's.
#include <boost/json/src.hpp>
