// The two file downloads of the module orvex.__internal.utils.http (compiled into it).
#pragma once

#include "bridge/bridge.hpp"

namespace orvex::http {

// The coroutine object of one streaming download.
nb::object download_file_from_url(nb::object url, nb::object destination, nb::object remote, nb::object retry,
                                  nb::object known_file_size, nb::object with_progress_bar, nb::object resume,
                                  nb::object pbar);

// The blocking download of a shared-link file.
void download_file_from_google_drive(nb::object id, nb::object destination, nb::object total_size);

}  // namespace orvex::http
