#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/dispatch.h"

namespace pelmo_desktop {

// The command "fetch_cert": the fingerprint text (95 characters) of the
// certificate that the https server at `api` presents, whatever it is.
// Errors: "{api} is not an https:// address", or the fetch's error with its
// causes joined by ": ". Stores and logs nothing.
boost::asio::awaitable<TextOutcome> fetch_cert(std::string api);

}  // namespace pelmo_desktop
