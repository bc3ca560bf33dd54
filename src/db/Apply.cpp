/*
 * Answers a request to apply a client dataset's changes with an exception, leaving the arguments
 * untouched.
 */
#include "db/ClientDataSet.h"
#include "db/Errors.h"
#include "db/SQLDataSet.h"

namespace tabwell {

int TDataSetProvider::ApplyUpdates(TClientDataSet& /*source*/, int /*maxErrors*/, std::string& /*refusalText*/) {
    throw TabwellError("Applying changes is not available yet");
}

} // namespace tabwell
