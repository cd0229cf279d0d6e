/*
 * Drives Windows Firewall through its COM objects. Each public operation opens a COM apartment for
 * its own duration, creates the firewall policy object from its ProgID and works on its rule
 * collection. A failing COM call throws EComError through Check, and each operation catches it and
 * std::exception at its end, turning them into an error entry. TComScope is declared before the
 * try block, so every interface and string wrapper inside is released before COM is uninitialised.
 */
#ifndef _WIN32
#error "Firewall_win32.cpp is for Windows; other systems build Firewall_posix.cpp"
#endif
#include "Firewall.h"

#include "WinText.h"

#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

namespace tessel {

namespace {

// A failed COM call, carrying the system's text for its result code.
struct EComError {
    HRESULT Code;
};

void Check(HRESULT Result) {
    if (FAILED(Result)) throw EComError{Result};
}

// Releases its interface when destroyed. operator& hands out the raw pointer's address for
// out-parameters without releasing one already held, so each wrapper is filled once.
template <class T> struct TComPtr {
    T* P = nullptr;
    TComPtr() = default;
    TComPtr(const TComPtr&) = delete;
    TComPtr& operator=(const TComPtr&) = delete;
    ~TComPtr() {
        if (P) P->Release();
    }
    T* operator->() const { return P; }
    T** operator&() { return &P; }
};

// A default one is filled through &S by a getter; SysFreeString of a null BSTR does nothing.
struct TBstr {
    BSTR S;
    explicit TBstr(const std::wstring& Text) : S(SysAllocString(Text.c_str())) {}
    TBstr() : S(nullptr) {}
    TBstr(const TBstr&) = delete;
    TBstr& operator=(const TBstr&) = delete;
    ~TBstr() { SysFreeString(S); }
};

// Initialised on construction, uninitialised on every way out.
struct TComScope {
    TComScope() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
    ~TComScope() { CoUninitialize(); }
};

// Resolves the ProgID to its class ID, then creates an in-process instance; &Out yields the
// address of Out.P through TComPtr's operator&.
template <class T> void CreateFromProgID(const wchar_t* ProgID, REFIID Iid, TComPtr<T>& Out) {
    CLSID clsid;
    Check(CLSIDFromProgID(ProgID, &clsid));
    Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, Iid,
                           reinterpret_cast<void**>(&Out)));
}

} // namespace

std::filesystem::path ProgramFilePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // A path that does not fit comes back truncated, with n equal to the buffer size. For
        // example, a 300-character path returns 260 at first, then fits in 520.
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

bool FirewallRuleExists(const std::string& RuleName, TEventLog& Log) {
    bool result = false;
    TComScope com;
    try {
        const std::wstring wanted = Utf8ToWide(RuleName);
        TComPtr<INetFwPolicy2> policy;
        CreateFromProgID(L"HNetCfg.FwPolicy2", __uuidof(INetFwPolicy2), policy);
        TComPtr<INetFwRules> rules;
        Check(policy->get_Rules(&rules));
        TComPtr<IUnknown> unknown;
        Check(rules->get__NewEnum(&unknown));
        TComPtr<IEnumVARIANT> items;
        HRESULT hr = unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items));
        // hr holds the QueryInterface result at first, and later those of Next and of the rule's
        // QueryInterface.
        while (!FAILED(hr) && hr != S_FALSE) {
            VARIANT item;
            VariantInit(&item);
            hr = items->Next(1, &item, nullptr);
            if (hr != S_OK) break; // S_FALSE: the end
            TComPtr<INetFwRule> rule;
            // IDispatch derives from IUnknown and both share the VARIANT's pointer slot, so
            // punkVal serves either kind. VariantClear then drops the VARIANT's reference while
            // rule keeps its own.
            hr = item.vt == VT_DISPATCH || item.vt == VT_UNKNOWN
                     ? item.punkVal->QueryInterface(__uuidof(INetFwRule),
                                                    reinterpret_cast<void**>(&rule))
                     : E_NOINTERFACE;
            VariantClear(&item);
            // An element that is not a rule ends the scan with false and no log entry.
            if (FAILED(hr)) break;
            long profiles = 0, current = 0;
            Check(rule->get_Profiles(&profiles));
            Check(policy->get_CurrentProfileTypes(&current));
            // Profiles are bit masks: a domain-only rule (1) against current private and public
            // profiles (2 | 4 = 6) gives 0 and is skipped.
            if ((profiles & current) == 0) continue;
            TBstr name;
            Check(rule->get_Name(&name.S));
            // The comparison is exact and case-sensitive over the whole name.
            if (name.S && wanted == name.S) {
                result = true;
                break;
            }
        }
    } catch (const EComError& e) {
        Log.Write(TEventType::etError, "ServiceFirewallRuleExists -> " +
                                           SystemErrorText(static_cast<unsigned long>(e.Code)));
    } catch (const std::exception& e) {
        Log.Write(TEventType::etError, std::string("ServiceFirewallRuleExists -> ") + e.what());
    }
    return result;
}

void AddFirewallRule(const std::string& RuleName, TEventLog& Log) {
    TComScope com;
    try {
        const std::wstring program = ProgramFilePath().wstring();
        TComPtr<INetFwPolicy2> policy;
        CreateFromProgID(L"HNetCfg.FwPolicy2", __uuidof(INetFwPolicy2), policy);
        TComPtr<INetFwRules> rules;
        Check(policy->get_Rules(&rules));
        TComPtr<INetFwRule> rule;
        CreateFromProgID(L"HNetCfg.FWRule", __uuidof(INetFwRule), rule);
        TBstr name(Utf8ToWide(RuleName));
        TBstr description(L"Allow Corvane Tessel server to receive network connections");
        TBstr application(program);
        Check(rule->put_Name(name.S));
        Check(rule->put_Description(description.S));
        Check(rule->put_ApplicationName(application.S));
        Check(rule->put_Direction(NET_FW_RULE_DIR_IN));
        Check(rule->put_Enabled(VARIANT_TRUE));
        Check(rule->put_Profiles(NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE |
                                 NET_FW_PROFILE2_PUBLIC));
        Check(rule->put_Action(NET_FW_ACTION_ALLOW));
        // Nothing here checks for a rule of the same name before adding.
        Check(rules->Add(rule.P));
        Log.Write(TEventType::etInformation,
                  "AddServiceFirewallRule -> Added firewall rule successfully for " +
                      WideToUtf8(program));
    } catch (const EComError& e) {
        Log.Write(TEventType::etError, "AddServiceFirewallRule -> " +
                                           SystemErrorText(static_cast<unsigned long>(e.Code)));
    } catch (const std::exception& e) {
        Log.Write(TEventType::etError, std::string("AddServiceFirewallRule -> ") + e.what());
    }
}

void RemoveFirewallRule(const std::string& RuleName, TEventLog& Log) {
    TComScope com;
    try {
        TComPtr<INetFwPolicy2> policy;
        CreateFromProgID(L"HNetCfg.FwPolicy2", __uuidof(INetFwPolicy2), policy);
        TComPtr<INetFwRules> rules;
        Check(policy->get_Rules(&rules));
        TBstr name(Utf8ToWide(RuleName));
        // Remove takes one rule of that name at a time, and the service may have added more
        // than one (a rule of an inactive profile does not count as present): again while
        // the collection still finds one, a bounded number of times.
        for (int i = 0; i < 64; ++i) {
            // ERROR_FILE_NOT_FOUND means no rule of that name is left; any other failure throws
            // through Check.
            const HRESULT hr = rules->Remove(name.S);
            if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) break; // none (left)
            Check(hr);
            TComPtr<INetFwRule> left;
            // After each removal Item looks the name up again; a failure means none is left and
            // the loop stops early.
            if (FAILED(rules->Item(name.S, &left))) break;
        }
        // The success entry is written even when no rule of that name existed.
        Log.Write(TEventType::etInformation,
                  "RemoveServiceFirewallRule -> Removed firewall rule \"" + RuleName + "\"");
    } catch (const EComError& e) {
        Log.Write(TEventType::etError, "RemoveServiceFirewallRule -> " +
                                           SystemErrorText(static_cast<unsigned long>(e.Code)));
    } catch (const std::exception& e) {
        Log.Write(TEventType::etError, std::string("RemoveServiceFirewallRule -> ") + e.what());
    }
}

} // namespace tessel
