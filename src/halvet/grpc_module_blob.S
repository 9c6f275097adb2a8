/* The gRPC transport module, carried inside the program (grpc_transport.cc
   loads it from memory). */
        .section .rodata.tw_halvet_grpc,"a"
        .balign 64
        .globl tw_halvet_grpc_blob
        .hidden tw_halvet_grpc_blob
tw_halvet_grpc_blob:
        .incbin TW_HALVET_GRPC_MODULE
        .globl tw_halvet_grpc_blob_end
        .hidden tw_halvet_grpc_blob_end
tw_halvet_grpc_blob_end:
        .section .note.GNU-stack,"",@progbits
