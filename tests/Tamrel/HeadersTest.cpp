// Every public header compiles on its own terms and the type-id contract is
// checked at compile time, so a renumbering breaks the build rather than the
// files written with the old numbers.
#include "Tamrel/Canceller.h"
#include "Tamrel/CompoundData.h"
#include "Tamrel/CompoundObject.h"
#include "Tamrel/CubicBasis.h"
#include "Tamrel/Data.h"
#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/GeometricTypedData.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/InternedString.h"
#include "Tamrel/Message.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/Object.h"
#include "Tamrel/PathMatcher.h"
#include "Tamrel/RefCounted.h"
#include "Tamrel/RunTimeTyped.h"
#include "Tamrel/SimpleTypedData.h"
#include "Tamrel/TypeIds.h"
#include "Tamrel/TypedData.h"
#include "Tamrel/VectorTypedData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

using namespace Tamrel;

namespace
{

// Geometric data derives from the plain typed data over the same value.
static_assert( std::is_base_of_v<TypedData<std::vector<Imath::V3f>>, V3fVectorData> );
// Derivation is checked at any depth, so classes may be inserted between the two without breaking
// this. The trait is also true for private or ambiguous bases, so it doesn't prove that a pointer
// converts.
static_assert( std::is_base_of_v<Data, Color3fVectorData> );
static_assert( std::is_same_v<V3fVectorData::ValueType, std::vector<Imath::V3f>> );
// Exact type identity, not width: long long would fail here even on a platform where it has the
// same size as long.
static_assert( std::is_same_v<Int64Data::ValueType, long> );
static_assert( std::is_same_v<UInt64VectorData::ValueType, std::vector<unsigned long>> );
// std::vector<bool> is the packed specialisation, so its elements are reached through proxies and
// there is no bool array to point at.
static_assert( std::is_same_v<BoolVectorData::ValueType, std::vector<bool>> );
static_assert( std::is_same_v<V3fVectorDataPtr, boost::intrusive_ptr<V3fVectorData>> );
// The const sits on the pointee, so the pointer itself can still be reseated.
static_assert( std::is_same_v<ConstFloatDataPtr, boost::intrusive_ptr<const FloatData>> );

// One row of the id table: the expected pair is written by hand, the static pair is what the class
// itself reports.
struct IdCase
{
    // A plain int, so that the expected number stays a literal independent of the TypeId
    // enumerators.
    int id;
    const char *name;
    TypeId staticId;
    const char *staticName;
};

// The initialiser order must follow the fields of IdCase. TAMREL_ID_CASE( BoolData, 60 ) becomes {
// 60, "BoolData", BoolData::staticTypeId(), BoolData::staticTypeName() }; # quotes the argument as
// spelled, so passing an alias would compare the alias's spelling with the class's reported name.
#define TAMREL_ID_CASE( CLASS, ID )                                                                                    \
    {                                                                                                                  \
        ID, #CLASS, CLASS::staticTypeId(), CLASS::staticTypeName()                                                     \
    }

TEST( HeadersTest, TypedDataClassesCarryTheirFixedIdsAndNames )
{
    // The numbers are literals because a comparison with the enumerators would follow a
    // renumbering and still pass. They have no pattern to derive them from: FloatData is 22 while
    // FloatVectorData is 3.
    const IdCase cases[] = {
        TAMREL_ID_CASE( BoolData, 60 ),
        TAMREL_ID_CASE( UCharData, 28 ),
        TAMREL_ID_CASE( HalfData, 188 ),
        TAMREL_ID_CASE( FloatData, 22 ),
        TAMREL_ID_CASE( DoubleData, 23 ),
        TAMREL_ID_CASE( IntData, 24 ),
        TAMREL_ID_CASE( UIntData, 26 ),
        TAMREL_ID_CASE( Int64Data, 216 ),
        TAMREL_ID_CASE( UInt64Data, 217 ),
        TAMREL_ID_CASE( StringData, 29 ),
        TAMREL_ID_CASE( InternedStringData, 373 ),
        TAMREL_ID_CASE( V2iData, 66 ),
        TAMREL_ID_CASE( V3iData, 131 ),
        TAMREL_ID_CASE( V2fData, 32 ),
        TAMREL_ID_CASE( V3fData, 33 ),
        TAMREL_ID_CASE( V2dData, 34 ),
        TAMREL_ID_CASE( V3dData, 35 ),
        TAMREL_ID_CASE( Color3fData, 44 ),
        TAMREL_ID_CASE( Color4fData, 45 ),
        TAMREL_ID_CASE( M33fData, 56 ),
        TAMREL_ID_CASE( M33dData, 57 ),
        TAMREL_ID_CASE( M44fData, 40 ),
        TAMREL_ID_CASE( M44dData, 41 ),
        TAMREL_ID_CASE( QuatfData, 42 ),
        TAMREL_ID_CASE( QuatdData, 43 ),
        TAMREL_ID_CASE( BoolVectorData, 160 ),
        TAMREL_ID_CASE( UCharVectorData, 8 ),
        TAMREL_ID_CASE( HalfVectorData, 65 ),
        TAMREL_ID_CASE( FloatVectorData, 3 ),
        TAMREL_ID_CASE( DoubleVectorData, 4 ),
        TAMREL_ID_CASE( IntVectorData, 5 ),
        TAMREL_ID_CASE( UIntVectorData, 6 ),
        TAMREL_ID_CASE( Int64VectorData, 218 ),
        TAMREL_ID_CASE( UInt64VectorData, 219 ),
        TAMREL_ID_CASE( StringVectorData, 21 ),
        TAMREL_ID_CASE( InternedStringVectorData, 372 ),
        TAMREL_ID_CASE( V2iVectorData, 184 ),
        TAMREL_ID_CASE( V3iVectorData, 185 ),
        TAMREL_ID_CASE( V2fVectorData, 9 ),
        TAMREL_ID_CASE( V3fVectorData, 11 ),
        TAMREL_ID_CASE( V2dVectorData, 10 ),
        TAMREL_ID_CASE( V3dVectorData, 12 ),
        TAMREL_ID_CASE( Color3fVectorData, 48 ),
        TAMREL_ID_CASE( Color4fVectorData, 49 ),
        TAMREL_ID_CASE( M33fVectorData, 15 ),
        TAMREL_ID_CASE( M33dVectorData, 16 ),
        TAMREL_ID_CASE( M44fVectorData, 17 ),
        TAMREL_ID_CASE( M44dVectorData, 18 ),
        TAMREL_ID_CASE( QuatfVectorData, 19 ),
        TAMREL_ID_CASE( QuatdVectorData, 20 ),
        TAMREL_ID_CASE( CharVectorData, 7 ),
        TAMREL_ID_CASE( Box3fVectorData, 13 ),
        TAMREL_ID_CASE( Box3dVectorData, 14 ),
        TAMREL_ID_CASE( CharData, 27 ),
        TAMREL_ID_CASE( Box2iData, 36 ),
        TAMREL_ID_CASE( Box3iData, 37 ),
        TAMREL_ID_CASE( Box2fData, 38 ),
        TAMREL_ID_CASE( Box3fData, 39 ),
        TAMREL_ID_CASE( Box3dData, 64 ),
        TAMREL_ID_CASE( ShortData, 155 ),
        TAMREL_ID_CASE( UShortData, 156 ),
        TAMREL_ID_CASE( ShortVectorData, 202 ),
        TAMREL_ID_CASE( UShortVectorData, 203 ),
        TAMREL_ID_CASE( Box2iVectorData, 204 ),
        TAMREL_ID_CASE( Box3iVectorData, 205 ),
        TAMREL_ID_CASE( Box2fVectorData, 232 ),
        TAMREL_ID_CASE( Box2dVectorData, 233 ),
        TAMREL_ID_CASE( Box2dData, 234 ),
        TAMREL_ID_CASE( Color3dData, 235 ),
        TAMREL_ID_CASE( Color3dVectorData, 269 ),
    };
    // Adding or dropping a row means changing this count too. A mismatch is recorded but does not
    // stop the loop below.
    EXPECT_EQ( std::size( cases ), 70u );
    for( const IdCase &c : cases )
    {
        // EXPECT rather than ASSERT lets one run report every wrong row, and the streamed name
        // tells which class failed.
        EXPECT_EQ( static_cast<int>( c.staticId ), c.id ) << c.name;
        // Compares characters, since two equal literals need not share an address.
        EXPECT_STREQ( c.staticName, c.name ) << c.id;
    }
}

// Classes outside the table must keep clear of its numbers and of a few others. The table's
// highest id is 373, so anything above it cannot collide with a row; the second check covers the
// listed numbers that lie above that limit.
TEST( HeadersTest, OtherClassesAvoidTheFixedAndReservedIds )
{
    const std::vector<int> fixedElsewhere = { 108090, 108091, 108092, 116000 };
    for( TypeId id : { RunTimeTypedTypeId, ObjectTypeId, CompoundObjectTypeId, CompoundDataTypeId, V3fDataBaseTypeId,
                       V3fVectorDataBaseTypeId } )
    {
        EXPECT_GT( static_cast<int>( id ), 373 );
        // An id of 108091 would pass the check above and fail here, with a count of 1.
        EXPECT_EQ( std::count( fixedElsewhere.begin(), fixedElsewhere.end(), static_cast<int>( id ) ), 0 );
    }
    // Data is left out of the loop because its id lies below the limit; it is pinned to 2 instead,
    // a number that no table row uses.
    EXPECT_EQ( static_cast<int>( DataTypeId ), 2 );
    // The base reports its own name, distinct from the "V3fVectorData" that the table requires of
    // the class itself.
    EXPECT_STREQ( V3fVectorData::baseTypeName(), "V3fVectorDataBase" );
}

} // namespace
