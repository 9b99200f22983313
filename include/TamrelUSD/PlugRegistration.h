#ifndef TAMRELUSD_PLUGREGISTRATION_H
#define TAMRELUSD_PLUGREGISTRATION_H

namespace TamrelUSD
{
namespace PlugRegistration
{

/// Registers with USD's plug-in registry the library's own plug-in
/// registration (the scene-cache file format), found beside the library.
/// Runs when the library loads; calling it again does nothing. Programs that only need
/// it for its effect call it so that the linker keeps the library.
void registerPlugins();

} // namespace PlugRegistration
} // namespace TamrelUSD

#endif // TAMRELUSD_PLUGREGISTRATION_H
