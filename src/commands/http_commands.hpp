#pragma once
// The http_request command: a page's request sent natively (see http/http.hpp).

#include "commands/handler.hpp"

namespace commands {

// Runs on the task pool: it blocks for as long as the request takes. The
// dispatcher has checked the window already.
Result http_request(Call& call);

}  // namespace commands
