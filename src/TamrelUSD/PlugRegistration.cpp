// Makes USD's plug-in registry aware of the library's own plug-in
// registration, beside the library, when it is loaded into a program that
// did not put it on USD's plug-in path.

#include "TamrelUSD/PlugRegistration.h"

#include <pxr/base/plug/registry.h>

#include <dlfcn.h>

#include <mutex>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

namespace
{

std::string libraryDirectory()
{
    Dl_info info;
    if( dladdr( reinterpret_cast<void *>( &libraryDirectory ), &info ) == 0 || !info.dli_fname )
    {
        return std::string();
    }
    const std::string path( info.dli_fname );
    const auto slash = path.find_last_of( '/' );
    return slash == std::string::npos ? std::string( "." ) : path.substr( 0, slash );
}

// Registered while the library loads, so that programs linking it can open
// files from the first line of main.
const bool g_registered = ( TamrelUSD::PlugRegistration::registerPlugins(), true );

} // namespace

void TamrelUSD::PlugRegistration::registerPlugins()
{
    static std::once_flag g_once;
    std::call_once( g_once,
                    []
                    {
                        const std::string dir = libraryDirectory();
                        if( !dir.empty() )
                        {
                            PlugRegistry::GetInstance().RegisterPlugins( dir + "/" TAMRELUSD_PLUGIN_SUBDIR );
                        }
                    } );
}
