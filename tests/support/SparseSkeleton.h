#ifndef TAMREL_TESTS_SPARSESKELETON_H
#define TAMREL_TESTS_SPARSESKELETON_H

// A skeleton whose animation leaves one of its two joints without a
// transform and which has no rest transforms to fill it in: USD's skinning
// and bounds of it fail, while USD's baking reads the file. A triangle is
// skinned by it.

namespace TestSupport
{

/// The layer, `.usda` text: /root (a skeleton root), /root/skel,
/// /root/anim animated at frames 1 and 3 of 24 a second, and /root/mesh.
inline const char *sparseSkeletonLayer()
{
    return R"(#usda 1.0
(
    startTimeCode = 1
    endTimeCode = 3
    timeCodesPerSecond = 24
)
def SkelRoot "root" (
    prepend apiSchemas = ["SkelBindingAPI"]
)
{
    rel skel:skeleton = </root/skel>
    rel skel:animationSource = </root/anim>
    def Skeleton "skel"
    {
        uniform token[] joints = ["a", "a/b"]
        uniform matrix4d[] bindTransforms = [((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,1,0,1))]
    }
    def SkelAnimation "anim"
    {
        uniform token[] joints = ["a"]
        float3[] translations.timeSamples = { 1: [(0, 0, 0)], 3: [(1, 0, 0)] }
        quatf[] rotations = [(1, 0, 0, 0)]
        half3[] scales = [(1, 1, 1)]
    }
    def Mesh "mesh" (
        prepend apiSchemas = ["SkelBindingAPI"]
    )
    {
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
        point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 2, 0)]
        int[] primvars:skel:jointIndices = [0, 0, 1] (
            interpolation = "vertex"
            elementSize = 1
        )
        float[] primvars:skel:jointWeights = [1, 1, 1] (
            interpolation = "vertex"
            elementSize = 1
        )
    }
}
)";
}

} // namespace TestSupport

#endif // TAMREL_TESTS_SPARSESKELETON_H
