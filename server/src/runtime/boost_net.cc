// The compiled parts of Boost.Asio and Boost.Beast, built once here instead
// of in every source that includes them (see BOOST_ASIO_SEPARATE_COMPILATION
// in CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
