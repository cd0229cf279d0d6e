// Resource identifiers of TesselClient (shared by the .rc file and the code).
#pragma once

#define IDI_TESSEL 1
#define IDI_MENU_TESSEL 10
#define IDI_MENU_EXIT 11
#define IDI_MENU_EXPORT 12
#define IDI_MENU_DELETE 13
#define IDI_MENU_ABOUT 14
#define IDB_ABOUT 20
