// The service control manager over the registry's service keys.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <string>

#include "platform/win32/handles.h"
#include "platform/win32/session.h"
#include "platform/win32/stand_in.h"
#include "platform/win32/winreg.h"
#include "platform/win32/winsvc.h"

namespace {

using win32sim::lower;

// Path below HKEY_LOCAL_MACHINE under which each service has its own key. No separate list of
// services is kept: whether one exists is read from the registry at each call, so a change made
// through the registry calls is seen here at once.
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";

class ManagerObject : public win32sim::Object {};
// Carries a name and the granted rights, not an open registry key. The service can therefore be
// deleted while a handle to it is still held, and the calls that depend on the key have to look
// for it again.
class ServiceObject : public win32sim::Object {
public:
    std::string name;
    // The rights asked for when the handle was made; StartService tests them for SERVICE_START.
    DWORD access = 0;
};

// Names join this list after a start has passed each check in StartService, in that order and in
// the spelling of the handle used.
std::vector<std::string> g_started;
std::vector<win32sim::StartAttempt> g_attempts;
// Lower-case service name to the error its start must fail with. Zero is not stored, because
// service_fail_start takes it as the order to remove the entry.
std::map<std::string, DWORD> g_fail;

bool service_key_exists(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kServices) + "\\" + name).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    // The Type value is what tells a service from a bare key of the same name. With no data buffer
    // the query merely asks whether the value is there.
    bool service = RegQueryValueEx(key, "Type", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return service;
}

bool manager_ok(SC_HANDLE h) {
    return win32sim::handle_get<ManagerObject>(reinterpret_cast<HANDLE>(h)) != nullptr;
}

ServiceObject* service_of(SC_HANDLE h) {
    return win32sim::handle_get<ServiceObject>(reinterpret_cast<HANDLE>(h));
}

void set_dword(HKEY key, const char* name, DWORD v) {
    RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}
void set_text(HKEY key, const char* name, DWORD type, const std::string& text) {
    // The size counts the closing null, which registry strings are stored with: a five-letter text
    // is written as 6 bytes.
    RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
}

// Service names are compared without case, so a service started as "Abc" is also found through a
// handle opened as "ABC".
bool started(const std::string& name) {
    return std::any_of(g_started.begin(), g_started.end(),
                       [&](const std::string& s) { return lower(s) == lower(name); });
}

}  // namespace

namespace win32sim {
const std::vector<std::string>& services_started() { return g_started; }
void service_fail_start(const std::string& name, DWORD error) {
    if (error == 0)
        g_fail.erase(lower(name));
    else
        g_fail[lower(name)] = error;
}
const std::vector<StartAttempt>& service_start_attempts() { return g_attempts; }
void services_reset() {
    g_started.clear();
    g_attempts.clear();
    g_fail.clear();
}
}  // namespace win32sim

SC_HANDLE OpenSCManager(LPCSTR lpMachineName, LPCSTR, DWORD) {
    // Null and the empty string both mean the local machine.
    if (lpMachineName != nullptr && *lpMachineName != '\0') {
        SetLastError(ERROR_ACCESS_DENIED);  // no other machine is reachable
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(win32sim::handle_new(std::make_shared<ManagerObject>()));
}

SC_HANDLE CreateService(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                        DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                        LPCSTR lpLoadOrderGroup, LPDWORD, LPCSTR, LPCSTR, LPCSTR) {
    if (!manager_ok(hSCManager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A backslash in the name would create a key deeper in the tree instead of one directly below
    // Services.
    if (lpServiceName == nullptr || *lpServiceName == '\0' || std::string(lpServiceName).find('\\') != std::string::npos ||
        lpBinaryPathName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A key of this name without a Type value passes this test; RegCreateKeyEx then opens it and
    // the values below turn it into a service.
    if (service_key_exists(lpServiceName)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, (std::string(kServices) + "\\" + lpServiceName).c_str(), 0, nullptr, 0,
                       KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // From this write on, service_key_exists answers true for the name.
    set_dword(key, "Type", dwServiceType);
    set_dword(key, "Start", dwStartType);
    set_dword(key, "ErrorControl", dwErrorControl);
    set_text(key, "ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    set_text(key, "DisplayName", REG_SZ, lpDisplayName != nullptr ? lpDisplayName : lpServiceName);
    if (lpLoadOrderGroup != nullptr && *lpLoadOrderGroup != '\0') set_text(key, "Group", REG_SZ, lpLoadOrderGroup);
    RegCloseKey(key);
    auto service = std::make_shared<ServiceObject>();
    service->name = lpServiceName;
    service->access = dwDesiredAccess;
    return reinterpret_cast<SC_HANDLE>(win32sim::handle_new(service));
}

SC_HANDLE OpenService(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!manager_ok(hSCManager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Null has to be ruled out first, since the check builds a std::string from the name.
    if (lpServiceName == nullptr || !service_key_exists(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto service = std::make_shared<ServiceObject>();
    service->name = lpServiceName;
    service->access = dwDesiredAccess;
    return reinterpret_cast<SC_HANDLE>(win32sim::handle_new(service));
}

BOOL StartService(SC_HANDLE hService, DWORD, LPCSTR*) {
    ServiceObject* service = service_of(hService);
    if (service == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Recorded before the checks below, so refused starts are listed too. The slept time beside
    // each name shows how long a program waited between tries.
    g_attempts.push_back({service->name, win32sim::slept_ms()});
    if ((service->access & SERVICE_START) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The key may have gone since the handle was opened, for instance through DeleteService on
    // another handle.
    if (!service_key_exists(service->name)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // An arranged failure is looked up before the running check, so it also decides the result for
    // a service already started.
    auto fail = g_fail.find(lower(service->name));
    if (fail != g_fail.end()) {
        SetLastError(fail->second);
        return FALSE;
    }
    if (started(service->name)) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // A driver whose image file is missing does not start.
    HKEY key = nullptr;
    std::string image;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(kServices) + "\\" + service->name).c_str(), 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        // The buffer is zeroed and one byte longer than the size passed, so the text ends in a
        // null even if the stored data has none.
        char buffer[MAX_PATH + 1] = {};
        DWORD size = MAX_PATH;
        if (RegQueryValueEx(key, "ImagePath", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
            ERROR_SUCCESS)
            image = buffer;
        RegCloseKey(key);
    }
    // With no usable ImagePath, a service "Foo" gets System32\drivers\Foo.sys, which the step
    // below completes with the Windows directory.
    if (image.empty()) image = std::string("System32\\drivers\\") + service->name + ".sys";
    // The prefix has 12 characters and the cut is at 11, which keeps its last backslash:
    // \SystemRoot\System32\x.sys becomes C:\WINNT\System32\x.sys on NT. Paths with a drive letter
    // stay as they are; others are taken as relative to the Windows directory.
    if (lower(image).rfind("\\systemroot\\", 0) == 0) image = std::string(win32sim::windows_dir()) + image.substr(11);
    else if (image.size() < 2 || image[1] != ':') image = std::string(win32sim::windows_dir()) + "\\" + image;
    if (GetFileAttributes(image.c_str()) == INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    g_started.push_back(service->name);
    const std::string& dir = win32sim::session().machine_dir;
    // Appends the name on a line of its own, so that the file in the machine folder lists the
    // starts in order. A session without a machine folder keeps them in memory alone.
    if (!dir.empty()) {
        std::ofstream list(dir + "/start-pending", std::ios::app);
        list << service->name << "\n";
    }
    return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* lpServiceStatus) {
    // No path through this call returns TRUE. A stop request on a valid handle fills in a stopped
    // status and then fails as not active, even for a service that StartService has accepted.
    ServiceObject* service = service_of(hService);
    if (service == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dwControl != SERVICE_CONTROL_STOP) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Nothing runs on a machine that is not running.
    if (lpServiceStatus != nullptr) *lpServiceStatus = SERVICE_STATUS{SERVICE_KERNEL_DRIVER, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
}

BOOL QueryServiceStatus(SC_HANDLE hService, SERVICE_STATUS* lpServiceStatus) {
    // The state comes from the list of started names, not from the registry. An accepted start
    // stays at SERVICE_START_PENDING, as nothing here moves it on to running.
    ServiceObject* service = service_of(hService);
    if (service == nullptr || lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpServiceStatus = SERVICE_STATUS{SERVICE_KERNEL_DRIVER, started(service->name) ? SERVICE_START_PENDING : SERVICE_STOPPED,
                                      0, 0, 0, 0, 0};
    return TRUE;
}

BOOL DeleteService(SC_HANDLE hService) {
    ServiceObject* service = service_of(hService);
    if (service == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!service_key_exists(service->name)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // No service runs: the key goes at once, with what is below it.
    HKEY services = nullptr;
    // The parent is opened because SHDeleteKey takes a key and the name of the subkey to remove
    // with its whole subtree.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServices, 0, KEY_ALL_ACCESS, &services) != ERROR_SUCCESS) return FALSE;
    SHDeleteKey(services, service->name.c_str());
    RegCloseKey(services);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    auto* object = win32sim::handle_object(reinterpret_cast<HANDLE>(hSCObject));
    // Manager and service handles share this call, so both types are tried; a handle to another
    // kind of object is refused before CloseHandle can close it.
    if (dynamic_cast<ManagerObject*>(object) == nullptr && dynamic_cast<ServiceObject*>(object) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(reinterpret_cast<HANDLE>(hSCObject));
}
