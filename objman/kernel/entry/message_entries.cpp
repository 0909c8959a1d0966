// The entries that send messages and run methods.
#include "entry/kernel_frame.h"
#include "kom.h"

using namespace kom_entry;

KOS_EXTERN_C int komSendMsg(const DskHandle*, const DskObjectId* receiver, DskParam* message,
                            DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(SendMessage, receiver,
                            sendMessage(receiver, message, parameters, result, 0, line));
}

KOS_EXTERN_C int komSendMsgWithApp(const DskHandle*, const DskObjectId* receiver, DskParam* message,
                                   DskParam* parameters, DskParam* result,
                                   const DskObjectId* application, uint32_t line) {
    return KOM_PROCESS_CALL(
        SendMessage, receiver,
        sendMessageWithApp(receiver, message, parameters, result, 0, application, line));
}

KOS_EXTERN_C int komCallPrimMethod(const DskHandle*, uint16_t primitiveType,
                                   DskParam* receiverValue, DskParam* message, DskParam* parameters,
                                   DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(
        CallPrimMethod, nullptr,
        callPrimMethod(primitiveType, receiverValue, message, parameters, result, line));
}

KOS_EXTERN_C int komSendEventMsg(const DskHandle*, const DskObjectId* receiver, DskParam* message,
                                 DskParam* parameters, DskParam* result, uint32_t reportErrors,
                                 int32_t eventError, uint32_t reportNotFound, int32_t notFoundError,
                                 uint32_t line) {
    return KOM_PROCESS_CALL(SendEventMsg, receiver,
                            sendEventMsg(receiver, message, parameters, result, reportErrors,
                                         eventError, reportNotFound, notFoundError, line, nullptr));
}

KOS_EXTERN_C int komSendEventMsgWithApp(const DskHandle*, const DskObjectId* receiver,
                                        DskParam* message, DskParam* parameters, DskParam* result,
                                        uint32_t reportErrors, int32_t eventError,
                                        uint32_t reportNotFound, int32_t notFoundError,
                                        uint32_t line, const DskObjectId* application) {
    return KOM_PROCESS_CALL(SendEventMsg, receiver,
                            sendEventMsg(receiver, message, parameters, result, reportErrors,
                                         eventError, reportNotFound, notFoundError, line,
                                         application));
}

KOS_EXTERN_C int komExecuteMethod(const DskHandle*, const DskObjectId* receiver, DskParam* method,
                                  DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(ExecuteMethod, receiver,
                            executeMethod(receiver, nullptr, method, parameters, result, line));
}

KOS_EXTERN_C int komExecuteMethodInSchema(const DskHandle*, const DskObjectId* receiver,
                                          DskParam* schemaNumber, DskParam* method,
                                          DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(
        ExecuteMethod, receiver,
        executeMethod(receiver, schemaNumber, method, parameters, result, line));
}

KOS_EXTERN_C int komExecutePrimMethod(const DskHandle*, uint16_t primitiveType,
                                      DskParam* receiverValue, DskParam* method,
                                      DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(
        ExecuteMethod, nullptr,
        executePrimMethod(primitiveType, receiverValue, method, parameters, result, line));
}

KOS_EXTERN_C int komInheritMethod(const DskHandle*, const DskObjectId* receiver,
                                  DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(InheritMethod, receiver,
                            inheritMethod(receiver, parameters, result, line));
}

KOS_EXTERN_C int komImportMethod(const DskHandle*, const DskObjectId* receiver, DskParam* message,
                                 DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(ImportMethod, receiver,
                            importMethod(receiver, message, parameters, result, line));
}

KOS_EXTERN_C int komSendDbMsg(const DskHandle*, const DskObjectId* oid, DskParam* message,
                              DskParam* parameters, DskParam* result, uint32_t line) {
    return processCall(__func__, KomApi::SendDbMsg, oid, [&](ProcessAgent& agent) -> int {
        if (!oid || !message || message->header.format != DSKDBMESSAGEID)
            return KOM_ERR_WRONG_FORMAT;
        uint16_t classNo = classNumberOf(lifetimeClassIdOf(*oid));
        if (classNo < 1 || classNo > KOM_MAX_CLASS_NUMBER) return KOM_ERR_INVALID_CLASS;
        return agent.sendDbMsg(oid, message, parameters, result, line);
    });
}

KOS_EXTERN_C int komLoadExtMethodFunctionAddress(const DskHandle*, uint16_t classNo,
                                                 const char* methodName, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, loadMethodAddress(classNo, methodName, line));
}

KOS_EXTERN_C int komSendMsgToBuffer(const DskHandle*, DskBuffer* buffer, DskParam* message,
                                    DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(SendMsgToBuffer, buffer ? &buffer->oid : nullptr,
                            sendMsgToBuffer(buffer, message, parameters, result, 0, line));
}

KOS_EXTERN_C int komSendMsgToBufferWithApp(const DskHandle*, DskBuffer* buffer, DskParam* message,
                                           DskParam* parameters, DskParam* result,
                                           const DskObjectId* application, uint32_t line) {
    return KOM_PROCESS_CALL(
        SendMsgToBuffer, buffer ? &buffer->oid : nullptr,
        sendMsgToBufferWithApp(buffer, message, parameters, result, 0, application, line));
}

KOS_EXTERN_C int komInvokeMethodOnBuffer(const DskHandle*, DskBuffer* buffer,
                                         const DskObjectId* methodOid,
                                         const DskObjectId* contextOid, DskParam* parameters,
                                         DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(
        InvokeMethodOnBuffer, buffer ? &buffer->oid : nullptr,
        invokeMethodOnBuffer(buffer, contextOid, methodOid, parameters, result, line));
}

KOS_EXTERN_C int komInvokeMethod(const DskHandle*, const DskObjectId* receiver,
                                 const DskObjectId* appContext, const DskObjectId* methodOid,
                                 DskParam* parameters, DskParam* result, uint32_t line) {
    return KOM_PROCESS_CALL(
        InvokeMethod, receiver,
        invokeMethod(receiver, appContext, methodOid, parameters, result, line));
}

KOS_EXTERN_C int komGetBoundMethodOid(const DskHandle*, const DskObjectId* oid, DskParam* message,
                                      DskObjectId* methodOid, uint32_t line) {
    return KOM_PROCESS_CALL(SendMessage, oid, getBoundMethodOid(oid, message, methodOid, line));
}

KOS_EXTERN_C int komBeginFilterHandler(const DskObjectId* receiver, void* chainedHandler,
                                       DskParam* method, uint32_t, uint32_t line) {
    return KOM_PROCESS_CALL(BeginFilterHandler, receiver,
                            beginFilterHandler(receiver, chainedHandler, method, line));
}

KOS_EXTERN_C int komEndFilterHandler(const DskObjectId*, void*, uint32_t, uint32_t line) {
    return KOM_PROCESS_CALL(Kernel, nullptr, endFilterHandler(line));
}
