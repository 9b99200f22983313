#ifndef TAMREL_TEMPDIR_H
#define TAMREL_TEMPDIR_H

// A scratch folder of a test's own under the temporary folder, removed with
// everything in it when the test is done.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace TestSupport
{

/// A folder made with mkdtemp, named `prefix` and six random characters.
class TempDir
{
  public:
    explicit TempDir( const std::string &prefix = "tamrel-test-" )
    {
        std::string pattern = ( std::filesystem::temp_directory_path() / ( prefix + "XXXXXX" ) ).string();
        if( !::mkdtemp( pattern.data() ) )
        {
            throw std::system_error( errno, std::generic_category(), "mkdtemp " + pattern );
        }
        m_path = pattern;
    }

    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all( m_path, ignored );
    }

    TempDir( const TempDir & ) = delete;
    TempDir &operator=( const TempDir & ) = delete;

    /// The folder.
    const std::filesystem::path &path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

} // namespace TestSupport

#endif // TAMREL_TEMPDIR_H
