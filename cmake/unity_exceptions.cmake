# The files that a unity build compiles on their own, outside any batch (cmake/tessary.cmake):
# pairs of a path below the project's root and the reason. A file joins a batch with the other
# sources of its module, or of its test; one whose file-local names (an anonymous namespace, a
# static function, a macro) clash with another file of the batch is named here, with the name
# that clashes, until the clash is gone.
set(TESSARY_UNITY_ALONE
)
