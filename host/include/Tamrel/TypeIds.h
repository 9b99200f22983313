#ifndef TAMREL_TYPEIDS_H
#define TAMREL_TYPEIDS_H

namespace Tamrel
{

/// The type ids of every class of the core library. The numbers are written
/// into files and compared across libraries, so they never change.
///
/// Ranges: the data classes keep their historical small numbers; the other
/// classes of this library use 1000-1999. The scene library uses
/// 108000-108999 (108090-108092 are fixed there) and 116000 is taken by
/// another library, so neither range may be used here.
enum TypeId : int
{
    InvalidTypeId = 0,

    DataTypeId = 2,

    // Vectors.
    FloatVectorDataTypeId = 3,
    DoubleVectorDataTypeId = 4,
    IntVectorDataTypeId = 5,
    UIntVectorDataTypeId = 6,
    CharVectorDataTypeId = 7,
    UCharVectorDataTypeId = 8,
    V2fVectorDataTypeId = 9,
    V2dVectorDataTypeId = 10,
    V3fVectorDataTypeId = 11,
    V3dVectorDataTypeId = 12,
    Box3fVectorDataTypeId = 13,
    Box3dVectorDataTypeId = 14,
    M33fVectorDataTypeId = 15,
    M33dVectorDataTypeId = 16,
    M44fVectorDataTypeId = 17,
    M44dVectorDataTypeId = 18,
    QuatfVectorDataTypeId = 19,
    QuatdVectorDataTypeId = 20,
    StringVectorDataTypeId = 21,

    // Scalars.
    FloatDataTypeId = 22,
    DoubleDataTypeId = 23,
    IntDataTypeId = 24,
    UIntDataTypeId = 26,
    CharDataTypeId = 27,
    UCharDataTypeId = 28,
    StringDataTypeId = 29,
    V2fDataTypeId = 32,
    V3fDataTypeId = 33,
    V2dDataTypeId = 34,
    V3dDataTypeId = 35,
    Box2iDataTypeId = 36,
    Box3iDataTypeId = 37,
    Box2fDataTypeId = 38,
    Box3fDataTypeId = 39,
    M44fDataTypeId = 40,
    M44dDataTypeId = 41,
    QuatfDataTypeId = 42,
    QuatdDataTypeId = 43,
    Color3fDataTypeId = 44,
    Color4fDataTypeId = 45,
    Color3fVectorDataTypeId = 48,
    Color4fVectorDataTypeId = 49,
    M33fDataTypeId = 56,
    M33dDataTypeId = 57,
    BoolDataTypeId = 60,
    Box3dDataTypeId = 64,
    HalfVectorDataTypeId = 65,
    V2iDataTypeId = 66,
    V3iDataTypeId = 131,
    ShortDataTypeId = 155,
    UShortDataTypeId = 156,
    BoolVectorDataTypeId = 160,
    V2iVectorDataTypeId = 184,
    V3iVectorDataTypeId = 185,
    HalfDataTypeId = 188,
    ShortVectorDataTypeId = 202,
    UShortVectorDataTypeId = 203,
    Box2iVectorDataTypeId = 204,
    Box3iVectorDataTypeId = 205,
    Int64DataTypeId = 216,
    UInt64DataTypeId = 217,
    Int64VectorDataTypeId = 218,
    UInt64VectorDataTypeId = 219,
    Box2fVectorDataTypeId = 232,
    Box2dVectorDataTypeId = 233,
    Box2dDataTypeId = 234,
    Color3dDataTypeId = 235,
    Color3dVectorDataTypeId = 269,
    InternedStringVectorDataTypeId = 372,
    InternedStringDataTypeId = 373,

    // Classes without a historical number.
    RunTimeTypedTypeId = 1000,
    ObjectTypeId = 1001,
    CompoundObjectTypeId = 1002,
    CompoundDataTypeId = 1003,

    // The plain typed-data levels below the geometric classes: for example
    // V3fVectorData derives from V3fVectorDataBase, the TypedData over the
    // same vector, so generic code over TypedData<std::vector<V3f>> also
    // matches the geometric class.
    V2iDataBaseTypeId = 1010,
    V3iDataBaseTypeId = 1011,
    V2fDataBaseTypeId = 1012,
    V3fDataBaseTypeId = 1013,
    V2dDataBaseTypeId = 1014,
    V3dDataBaseTypeId = 1015,
    V2iVectorDataBaseTypeId = 1016,
    V3iVectorDataBaseTypeId = 1017,
    V2fVectorDataBaseTypeId = 1018,
    V3fVectorDataBaseTypeId = 1019,
    V2dVectorDataBaseTypeId = 1020,
    V3dVectorDataBaseTypeId = 1021,

    LastCoreTypeId = 1999,
};

} // namespace Tamrel

#endif // TAMREL_TYPEIDS_H
