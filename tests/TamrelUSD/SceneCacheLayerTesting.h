#ifndef TAMREL_TESTS_SCENECACHELAYERTESTING_H
#define TAMREL_TESTS_SCENECACHELAYERTESTING_H

// What the scene-cache layer tests share: scratch directories, host values,
// and the diagnostics USD posts.

#include "ConverterTesting.h"
#include "MakeValue.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/tf/diagnosticMgr.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/timeCode.h>

#include <gtest/gtest.h>

#include <Imath/ImathMatrix.h>

#include <pthread.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace SceneCacheLayerTesting
{

using ConverterTesting::MessageCapture;
using TestSupport::make;

/// A fresh directory, removed with everything in it at the end. The shared
/// host scenes are forgotten too, since files of the same name come again.
class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = ( std::filesystem::temp_directory_path() / "SceneCacheLayerXXXXXX" ).string();
        m_path = ::mkdtemp( pattern.data() );
    }
    ~TempDir()
    {
        TamrelScene::SharedSceneInterfaces::clear();
        std::error_code ec;
        std::filesystem::remove_all( m_path, ec );
    }
    TempDir( const TempDir & ) = delete;
    TempDir &operator=( const TempDir & ) = delete;

    std::string file( const std::string &name ) const { return ( m_path / name ).string(); }
    const std::filesystem::path &path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

inline Imath::M44d translation( double x, double y, double z )
{
    Imath::M44d m;
    m.setTranslation( Imath::V3d( x, y, z ) );
    return m;
}

inline Tamrel::M44dDataPtr transformData( double x, double y = 0, double z = 0 )
{
    return new Tamrel::M44dData( translation( x, y, z ) );
}

/// The attribute's value at `time`; a default value (with a failure) when
/// it has none of type `T`.
template<typename T>
T valueAt( const PXR_NS::UsdAttribute &attribute, PXR_NS::UsdTimeCode time = PXR_NS::UsdTimeCode::Default() )
{
    T value{};
    EXPECT_TRUE( attribute.Get( &value, time ) ) << attribute.GetPath() << " at " << time;
    return value;
}

/// The entry `key` of `dictionary`, or the empty value.
inline PXR_NS::VtValue dictEntry( const PXR_NS::VtDictionary &dictionary, const std::string &key )
{
    const auto it = dictionary.find( key );
    return it == dictionary.end() ? PXR_NS::VtValue() : it->second;
}

/// Collects the warnings USD issues while it is alive, and holds back its
/// errors (failed verifications among them) for inspection.
class UsdDiagnostics : public PXR_NS::TfDiagnosticMgr::Delegate
{
  public:
    UsdDiagnostics() { PXR_NS::TfDiagnosticMgr::GetInstance().AddDelegate( this ); }
    ~UsdDiagnostics() override
    {
        PXR_NS::TfDiagnosticMgr::GetInstance().RemoveDelegate( this );
        m_errors.Clear();
    }
    UsdDiagnostics( const UsdDiagnostics & ) = delete;
    UsdDiagnostics &operator=( const UsdDiagnostics & ) = delete;

    void IssueError( const PXR_NS::TfError & ) override {}
    void IssueFatalError( const PXR_NS::TfCallContext &, const std::string & ) override {}
    void IssueStatus( const PXR_NS::TfStatus & ) override {}
    void IssueWarning( const PXR_NS::TfWarning &warning ) override
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_warnings.push_back( warning.GetCommentary() );
    }

    /// The commentary of every error posted so far, in order.
    std::vector<std::string> errors() const
    {
        std::vector<std::string> result;
        for( const auto &e : m_errors )
        {
            result.push_back( e.GetCommentary() );
        }
        return result;
    }
    std::vector<std::string> warnings() const
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_warnings;
    }
    bool clean() const { return m_errors.IsClean() && warnings().empty(); }
    void clear()
    {
        m_errors.Clear();
        std::lock_guard<std::mutex> lock( m_mutex );
        m_warnings.clear();
    }

  private:
    PXR_NS::TfErrorMark m_errors;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_warnings;
};

/// The texts of the captured host messages that contain `part`.
inline std::vector<std::string> messagesContaining( const MessageCapture &messages, const std::string &part )
{
    std::vector<std::string> result;
    for( const auto &t : messages.texts() )
    {
        if( t.find( part ) != std::string::npos )
        {
            result.push_back( t );
        }
    }
    return result;
}

// Runs `f` on a thread of its own with a stack of `bytes`, as small as a
// worker thread's may be: whatever walks a hierarchy there cannot do so by
// calling itself once per level.
inline void onSmallStack( std::size_t bytes, const std::function<void()> &f )
{
    pthread_attr_t attributes;
    ASSERT_EQ( pthread_attr_init( &attributes ), 0 );
    ASSERT_EQ( pthread_attr_setstacksize( &attributes, bytes ), 0 );
    pthread_t thread;
    const auto run = []( void *function ) -> void *
    {
        ( *static_cast<const std::function<void()> *>( function ) )();
        return nullptr;
    };
    ASSERT_EQ( pthread_create( &thread, &attributes, run, const_cast<std::function<void()> *>( &f ) ), 0 );
    pthread_attr_destroy( &attributes );
    pthread_join( thread, nullptr );
}

} // namespace SceneCacheLayerTesting

#endif // TAMREL_TESTS_SCENECACHELAYERTESTING_H
