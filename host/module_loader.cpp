// Loads an X input-driver module the way the X server's loader does, and checks its version record.
#include "module_loader.h"

#include "server.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace xhost {

std::string module_name(const std::string &path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.compare(0, 3, "lib") == 0)
        name.erase(0, 3);
    name = name.substr(0, name.find('.'));
    const std::string suffix = "_drv";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

std::optional<std::string> version_problem(const XF86ModuleVersionInfo *v)
{
    if (v == nullptr)
        return std::string("it has no version record");
    if (v->_modinfo1_ != MODINFOSTRING1 || v->_modinfo2_ != MODINFOSTRING2)
        return std::string("its version record has the wrong magic numbers");
    if (v->abiclass == nullptr || std::strcmp(v->abiclass, ABI_CLASS_XINPUT) != 0)
        return "its ABI class is \"" + std::string(v->abiclass ? v->abiclass : "") + "\", not \"" +
               ABI_CLASS_XINPUT + "\"";
    if (GET_ABI_MAJOR(v->abiversion) != GET_ABI_MAJOR(ABI_XINPUT_VERSION)) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "it was built for XInput driver interface %u.%u; this server provides %u.%u",
                      GET_ABI_MAJOR(v->abiversion), GET_ABI_MINOR(v->abiversion),
                      GET_ABI_MAJOR(ABI_XINPUT_VERSION), GET_ABI_MINOR(ABI_XINPUT_VERSION));
        return std::string(text);
    }
    return std::nullopt;
}

// Names the module asked for that this program does not export, each warned about once.
static void warn_missing_symbols(const std::string &module, size_t first_new)
{
    void *self = dlopen(nullptr, RTLD_LAZY);
    const auto &names = xserver::requested_symbols();
    for (size_t i = first_new; i < names.size(); ++i)
        if (self == nullptr || dlsym(self, names[i].c_str()) == nullptr)
            xf86Msg(X_WARNING, "%s: this server does not provide the symbol \"%s\"\n", module.c_str(),
                    names[i].c_str());
    if (self != nullptr)
        dlclose(self);
}

bool load_module(const std::string &path, std::string &error)
{
    const std::string name = module_name(path);
    // The path names a file: dlopen would search the library path for a name without a slash, so such a
    // name is taken in the current directory. Lazy binding: a module that names a function this server
    // lacks still loads and is warned about.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    auto fail = [&](const std::string &why) {
        error = "module " + path + ": " + why;
        dlclose(handle);
        return false;
    };
    const std::string record = name + "ModuleData";
    auto *data = static_cast<XF86ModuleData *>(dlsym(handle, record.c_str()));
    if (data == nullptr)
        return fail("it has no " + record + " record");
    if (auto problem = version_problem(data->vers))
        return fail(*problem);
    const XF86ModuleVersionInfo *v = data->vers;
    xf86Msg(X_INFO, "Loading %s: module %s %u.%u.%u, vendor \"%s\", %s %u.%u\n", path.c_str(),
            v->modname ? v->modname : name.c_str(), v->majorversion, v->minorversion, v->patchlevel,
            v->vendor ? v->vendor : "", v->abiclass, GET_ABI_MAJOR(v->abiversion), GET_ABI_MINOR(v->abiversion));
    if (data->setup != nullptr) {
        const size_t first_new = xserver::requested_symbols().size();
        int errmaj = 0, errmin = 0;
        if (data->setup(handle, nullptr, &errmaj, &errmin) == nullptr) {
            // Kept loaded: the set-up may have registered a driver before it failed.
            warn_missing_symbols(name, first_new);
            error = "module " + path + ": its set-up function failed (error " + std::to_string(errmaj) +
                    "." + std::to_string(errmin) + ")";
            return false;
        }
        warn_missing_symbols(name, first_new);
    }
    // The module stays loaded for the rest of the run: registered drivers point into it.
    return true;
}

} // namespace xhost
