// Boost.Asio (with its TLS layer) and Boost.Beast compiled once for the platform library instead
// of in every file that uses them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
