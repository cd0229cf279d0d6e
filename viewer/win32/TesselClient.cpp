// TesselClient: program entry of the viewer.
#include "Main.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <sddl.h>

#include <string>

namespace {

// One viewer per user: a mutex named after the user's SID in the session's namespace. The
// first viewer holds it for its life.
std::wstring InstanceMutexName() {
    std::wstring name = L"Local\\Corvane.TesselClient";
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return name;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t* sid = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        name += L'.';
        name += sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return name;
}

// Another viewer of this user runs: bring it back (from the tray too) and let this one end.
// Returns false when that viewer ended meanwhile and the mutex is this one's now.
bool RestoreRunningViewer(HANDLE Mutex) {
    // The first viewer may still be making its window, or be ending: wait a little for
    // either.
    for (int i = 0; i < 50; ++i) {
        if (HWND running = FindWindowW(tessel::win32::MainWindowClass, nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(running, &pid);
            AllowSetForegroundWindow(pid);
            PostMessageW(running, tessel::win32::WM_TESSEL_RESTORE, 0, 0);
            return true;
        }
        const DWORD wait = WaitForSingleObject(Mutex, 100);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return false;
    }
    return true; // a viewer holds the mutex but shows no window: do not start a second
}

} // namespace

int WINAPI wWinMain(HINSTANCE Instance, HINSTANCE, LPWSTR, int CmdShow) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, InstanceMutexName().c_str());
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS && RestoreRunningViewer(mutex)) {
        CloseHandle(mutex);
        return 0;
    }

    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_LINK_CLASS |
                ICC_DATE_CLASSES;
    InitCommonControlsEx(&icc);
    // the save dialog hosts shell views: single-threaded COM on this thread
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    int exitCode = 1;
    {
        tessel::win32::TMainForm form;
        if (form.Create(Instance, CmdShow)) {
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                if (form.PreTranslateMessage(msg)) continue;
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            exitCode = static_cast<int>(msg.wParam);
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
    if (mutex) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    return exitCode;
}
