// The three settings stores of a process, each owned by the caller.
#pragma once

class AConfigDB;

// "settings-cc.ini" in the program's directory.
AConfigDB* createClientSettingsDB();
// Section "Pinned" of the installation's "settings.ini".
AConfigDB* createPinnedSettingsDB();
// "proxy-settings-cc.ini".
AConfigDB* createProxySettingsDB();
