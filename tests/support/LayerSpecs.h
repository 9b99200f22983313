#ifndef TAMREL_TESTS_LAYERSPECS_H
#define TAMREL_TESTS_LAYERSPECS_H

// Layers compared spec by spec, as USD holds them: the same specs at the
// same paths, each with the same fields (children and property order,
// type names, variability, metadata, defaults and time samples) holding
// equal values.

#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace TestSupport
{

/// The tokens joined by ", ".
inline std::string joined( const std::vector<PXR_NS::TfToken> &tokens )
{
    std::string result;
    for( const PXR_NS::TfToken &token : tokens )
    {
        result += ( result.empty() ? "" : ", " ) + token.GetString();
    }
    return result;
}

/// Every spec path of `layer`, in text order.
inline std::set<std::string> specPaths( const PXR_NS::SdfLayerHandle &layer )
{
    std::set<std::string> result;
    layer->Traverse( PXR_NS::SdfPath::AbsoluteRootPath(),
                     [&]( const PXR_NS::SdfPath &path ) { result.insert( path.GetString() ); } );
    return result;
}

/// Success when `actual` holds exactly the specs and fields of `expected`,
/// but for the fields `ignored` (the names of anonymous sublayers, for one,
/// which differ from layer to layer); otherwise a failure naming the first
/// differences.
inline ::testing::AssertionResult sameSpecs( const PXR_NS::SdfLayerHandle &actual,
                                             const PXR_NS::SdfLayerHandle &expected,
                                             const std::set<PXR_NS::TfToken> &ignored = {} )
{
    using namespace PXR_NS;
    std::vector<std::string> differences;
    const auto differ = [&]( const std::string &text )
    {
        if( differences.size() < 12 )
        {
            differences.push_back( text );
        }
    };

    const std::set<std::string> actualPaths = specPaths( actual );
    const std::set<std::string> expectedPaths = specPaths( expected );
    for( const std::string &path : expectedPaths )
    {
        if( !actualPaths.count( path ) )
        {
            differ( "missing spec <" + path + ">" );
        }
    }
    for( const std::string &path : actualPaths )
    {
        if( !expectedPaths.count( path ) )
        {
            differ( "unexpected spec <" + path + ">" );
        }
    }
    for( const std::string &text : expectedPaths )
    {
        if( !actualPaths.count( text ) )
        {
            continue;
        }
        const SdfPath path( text );
        if( actual->GetSpecType( path ) != expected->GetSpecType( path ) )
        {
            differ( "<" + text + "> is a " + TfStringify( actual->GetSpecType( path ) ) + ", not a " +
                    TfStringify( expected->GetSpecType( path ) ) );
            continue;
        }
        const auto fieldsOf = [&ignored, &path]( const SdfLayerHandle &layer )
        {
            std::vector<TfToken> fields;
            for( const TfToken &field : layer->ListFields( path ) )
            {
                if( !ignored.count( field ) )
                {
                    fields.push_back( field );
                }
            }
            std::sort( fields.begin(), fields.end() );
            return fields;
        };
        const std::vector<TfToken> actualFields = fieldsOf( actual );
        const std::vector<TfToken> expectedFields = fieldsOf( expected );
        if( actualFields != expectedFields )
        {
            differ( "<" + text + "> has the fields [" + joined( actualFields ) + "], not [" + joined( expectedFields ) +
                    "]" );
            continue;
        }
        for( const TfToken &field : expectedFields )
        {
            const VtValue a = actual->GetField( path, field );
            const VtValue b = expected->GetField( path, field );
            if( a != b )
            {
                differ( "<" + text + "> " + field.GetString() + " is " + TfStringify( a ) + ", not " +
                        TfStringify( b ) );
            }
        }
    }

    if( differences.empty() )
    {
        return ::testing::AssertionSuccess();
    }
    auto result = ::testing::AssertionFailure();
    for( const std::string &difference : differences )
    {
        result << "\n  " << difference;
    }
    return result;
}

} // namespace TestSupport

#endif // TAMREL_TESTS_LAYERSPECS_H
