// The fourteen names a library program exports, in export order: the one list from which the
// header's EXECDLL_EXPORT_NAMES, the linker's version script and the link step's list of names
// to take from the support archive are made (cmake/zarnevo.cmake reads the lines below). Include
// it with EXECDLL_EXPORT_NAME(name) defined.
EXECDLL_EXPORT_NAME(LoadExecDLL)
EXECDLL_EXPORT_NAME(_CreateExecDLLStruct)
EXECDLL_EXPORT_NAME(_CreateExecDLLChannel)
EXECDLL_EXPORT_NAME(_StartExecDLLStruct)
EXECDLL_EXPORT_NAME(_CreateExecDLLCommStruct)
EXECDLL_EXPORT_NAME(_ExecDLLCommMalloc)
EXECDLL_EXPORT_NAME(_PushExecDLLChannelData)
EXECDLL_EXPORT_NAME(_PopExecDLLChannelData)
EXECDLL_EXPORT_NAME(_DLLfprintf)
EXECDLL_EXPORT_NAME(_DLLfwrite)
EXECDLL_EXPORT_NAME(_RetrieveExecDLLStatus)
EXECDLL_EXPORT_NAME(_DestroyExecDLLCommStruct)
EXECDLL_EXPORT_NAME(_DestroyExecDLLStruct)
EXECDLL_EXPORT_NAME(_UnloadExecDLL)
