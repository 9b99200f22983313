// The specs, host locations and frame rate of a scene-cache layer.

#include "SceneCacheDataStore.h"

#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/work/utils.h>

#include <algorithm>
#include <cmath>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;

SceneCacheDataStore::~SceneCacheDataStore()
{
    // A large cache has many specs; freeing them need not hold up whoever
    // drops the layer.
    WorkSwapDestroyAsync( m_data );
}

void SceneCacheDataStore::createSpec( const SdfPath &path, SdfSpecType specType )
{
    if( !TF_VERIFY( specType != SdfSpecTypeUnknown ) )
    {
        return;
    }
    m_data[path].specType = specType;
}

void SceneCacheDataStore::eraseSpec( const SdfPath &path )
{
    SpecMap::iterator i = m_data.find( path );
    if( !TF_VERIFY( i != m_data.end(), "No spec to erase at <%s>", path.GetText() ) )
    {
        return;
    }
    m_data.erase( i );
}

void SceneCacheDataStore::moveSpec( const SdfPath &oldPath, const SdfPath &newPath )
{
    SpecMap::iterator old = m_data.find( oldPath );
    if( !TF_VERIFY( old != m_data.end(), "No spec to move at <%s>", oldPath.GetText() ) )
    {
        return;
    }
    const bool inserted = m_data.insert( std::make_pair( newPath, old->second ) ).second;
    if( !TF_VERIFY( inserted ) )
    {
        return;
    }
    // The insertion may have rehashed the map: erase by key, not iterator.
    m_data.erase( oldPath );
}

VtValue *SceneCacheDataStore::fieldForSetting( const SdfPath &path, const TfToken &field )
{
    SpecMap::iterator i = m_data.find( path );
    if( !TF_VERIFY( i != m_data.end(), "No spec at <%s> when trying to set field '%s'", path.GetText(),
                    field.GetText() ) )
    {
        return nullptr;
    }
    auto &fields = i->second.fields;
    for( auto &f : fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    fields.emplace_back( field, VtValue() );
    return &fields.back().second;
}

void SceneCacheDataStore::eraseField( const SdfPath &path, const TfToken &field )
{
    const SpecMap::iterator i = m_data.find( path );
    if( i == m_data.end() )
    {
        return;
    }
    auto &fields = i->second.fields;
    const auto f = std::find_if( fields.begin(), fields.end(), [&field]( const auto &e ) { return e.first == field; } );
    if( f != fields.end() )
    {
        fields.erase( f );
    }
}

const VtValue *SceneCacheDataStore::findField( const SdfPath &path, const TfToken &field, SdfSpecType *specType ) const
{
    const SpecMap::const_iterator i = m_data.find( path );
    if( i == m_data.end() )
    {
        return nullptr;
    }
    if( specType )
    {
        *specType = i->second.specType;
    }
    for( const auto &f : i->second.fields )
    {
        if( f.first == field )
        {
            return &f.second;
        }
    }
    return nullptr;
}

VtValue *SceneCacheDataStore::findField( const SdfPath &path, const TfToken &field )
{
    return const_cast<VtValue *>( static_cast<const SceneCacheDataStore *>( this )->findField( path, field ) );
}

double SceneCacheDataStore::timeToFrame( double time ) const
{
    return std::rint( time * m_fps * 1e10 ) / 1e10;
}

double SceneCacheDataStore::frameToTime( double frame ) const
{
    return std::rint( frame / m_fps * 1e10 ) / 1e10;
}

void SceneCacheDataStore::setLocation( const SdfPath &primPath, TamrelScene::ConstSceneInterfacePtr location )
{
    m_locations[primPath] = std::move( location );
}

TamrelScene::ConstSceneInterfacePtr SceneCacheDataStore::location( const SdfPath &primPath ) const
{
    const auto it = m_locations.find( primPath );
    if( it == m_locations.end() || !m_scene )
    {
        return nullptr;
    }
    return it->second;
}
