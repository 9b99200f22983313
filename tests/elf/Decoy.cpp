// A library that announces being loaded: its constructor appends the path it
// was loaded from to the file "decoy-loaded" of the working directory. The
// loader tests copy it under the names our programs need into the folder
// they run a program from; the file shows which copies the loader took.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace
{

__attribute__( ( constructor ) ) void announce()
{
    Dl_info info{};
    const char *self =
        dladdr( reinterpret_cast<void *>( &announce ), &info ) && info.dli_fname ? info.dli_fname : "(unknown)";
    const int fd = open( "decoy-loaded", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644 );
    if( fd >= 0 )
    {
        const std::size_t size = std::strlen( self );
        const bool written = write( fd, self, size ) == static_cast<ssize_t>( size ) && write( fd, "\n", 1 ) == 1;
        static_cast<void>( written );
        close( fd );
    }
}

} // namespace
