#ifndef TAMRELSCENE_TYPEIDS_H
#define TAMRELSCENE_TYPEIDS_H

namespace TamrelScene
{

/// The type ids of the scene library's classes. They are written into files
/// and compared across libraries, so they never change. The library owns the
/// range 108000-108999 (the core library keeps clear of it).
enum TypeId : int
{
    FirstSceneTypeId = 108000,

    PrimitiveTypeId = 108001,
    PointsPrimitiveTypeId = 108002,
    MeshPrimitiveTypeId = 108003,
    CameraTypeId = 108036,
    SpherePrimitiveTypeId = 108046,
    CurvesPrimitiveTypeId = 108049,

    SceneInterfaceTypeId = 108090,
    SampledSceneInterfaceTypeId = 108091,
    LinkedSceneTypeId = 108092,
    // Free for the scene-cache classes: 108093-108099.
    SceneCacheTypeId = 108093,

    LastSceneTypeId = 108999,
};

} // namespace TamrelScene

#endif // TAMRELSCENE_TYPEIDS_H
