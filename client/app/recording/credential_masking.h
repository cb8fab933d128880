#pragma once
// Removal of known secret texts from JSON documents, under the recording module's names. The
// diagnostics module, a layer below, keeps the code, since its redaction of a whole document masks
// with it.
#include "diagnostics/credential_masking.h"

namespace recording {

using diagnostics::kCredentialRemoved;
using diagnostics::mask_credential_entry;
using diagnostics::mask_credential_text;
using diagnostics::mask_credentials;

}  // namespace recording
