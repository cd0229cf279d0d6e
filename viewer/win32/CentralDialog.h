// Unit CentralDialog: the central store's settings dialog of the Windows viewer: URL,
// read-only user, password (masked) and row limit. The caller keeps the URL, user and row
// limit in the registry (Settings.h); the password goes to the secret store only (the
// Credential Manager), under CentralSecretName(URL). The password box starts empty and
// says whether one is kept; one typed there replaces it on OK.
//
// Text: UTF-16 in the controls; the settings are UTF-8.
#pragma once

#include "CentralSettings.h"
#include "SecretStore.h"

#include <windows.h>

namespace tessel::win32 {

// Control identifiers of the dialog's parts (other programs find them by these).
enum : int {
    idCentralUrl = 401,
    idCentralUser = 402,
    idCentralPassword = 403,
    idCentralForget = 404,
    idCentralRowLimit = 405,
    idCentralError = 406,
    idCentralPasswordNote = 407,
};

class TCentralDialog {
public:
    // Asks modally over Owner. True for OK with settings that check out and the password kept
    // (Settings then holds them); false for Cancel or Esc. A fault (a bad URL or row limit,
    // the store refusing) is shown in the dialog, which stays open.
    static bool ShowForm(HWND Owner, TCentralStoreSettings& Settings, ISecretStore& Secrets);
};

} // namespace tessel::win32
