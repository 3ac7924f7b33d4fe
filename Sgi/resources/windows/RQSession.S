// RQSession in the terms of a client built with the platform's native C++
// compiler, which is how the host and its plug-ins are built. SGI.def
// exports these symbols under that compiler's decorated names:
//   RQSessionConstruct    ??0RQSession@@IEAA@XZ             protected default constructor
//   RQSessionCopy         ??0RQSession@@QEAA@AEBV0@@Z       copy constructor
//   RQSessionDestroy      ??1RQSession@@UEAA@XZ             virtual destructor
//   RQSessionAssign       ??4RQSession@@QEAAAEAV0@AEBV0@@Z  copy assignment
//   RQSessionVirtualTable ??_7RQSession@@6B@                 virtual table (data)
// That convention passes the object in rcx (the other object in rdx) and
// returns the object from constructors and assignment in rax. The class has
// no data, so a constructor only stores the address of the virtual table in
// the object's first eight bytes; the destructor and the assignment change
// nothing.
//
// The virtual table: slot 0 the destructor (the deleting form, which takes
// the object and a flags word), slots 1 to 7 the runtime's pure-virtual-call
// handler _purecall. The eight bytes before slot 0 point at the complete
// object locator, the root of the run-time type records, which refer to one
// another by offsets from the image base (.rva).

        .text
        .p2align 4
        .globl RQSessionConstruct
        .def RQSessionConstruct; .scl 2; .type 32; .endef
RQSessionConstruct:
        leaq RQSessionVirtualTable(%rip), %rax
        movq %rax, (%rcx)
        movq %rcx, %rax
        ret

        .p2align 4
        .globl RQSessionCopy
        .def RQSessionCopy; .scl 2; .type 32; .endef
RQSessionCopy:
        // Copies nothing from the other object (rdx).
        leaq RQSessionVirtualTable(%rip), %rax
        movq %rax, (%rcx)
        movq %rcx, %rax
        ret

        .p2align 4
        .globl RQSessionDestroy
        .def RQSessionDestroy; .scl 2; .type 32; .endef
RQSessionDestroy:
        ret

        .p2align 4
        .globl RQSessionAssign
        .def RQSessionAssign; .scl 2; .type 32; .endef
RQSessionAssign:
        movq %rcx, %rax
        ret

        // Slot 0: destroys the object (nothing to do) and returns it. The
        // flags word in edx asks the deleting form to free the object too;
        // an object whose type is RQSession itself cannot exist (the class is
        // abstract), and a derived class's own slot 0 frees with its own
        // allocator, so this one never frees.
        .p2align 4
        .def RQSessionDeletingDestroy; .scl 3; .type 32; .endef
RQSessionDeletingDestroy:
        movq %rcx, %rax
        ret

        .section .rdata,"dr"
        .p2align 3
        // Complete object locator: signature 1 (image-relative records),
        // offset of this table in the object 0, constructor displacement 0,
        // type descriptor, class hierarchy descriptor, the locator itself.
RQSessionObjectLocator:
        .long 1
        .long 0
        .long 0
        .rva RQSessionTypeDescriptor
        .rva RQSessionClassHierarchy
        .rva RQSessionObjectLocator

        // Class hierarchy descriptor: signature 0, no multiple or virtual
        // inheritance, one entry in the base class array: the class itself,
        // which that array always lists first. RQSession has no bases.
        .p2align 2
RQSessionClassHierarchy:
        .long 0
        .long 0
        .long 1
        .rva RQSessionBaseClassArray

RQSessionBaseClassArray:
        .rva RQSessionBaseClassSelf
        .long 0

        // Base class descriptor of the class itself: type descriptor, no
        // contained bases, member displacement 0, no virtual base pointer
        // (-1), displacement in it 0, attributes 0x40 (has a hierarchy
        // descriptor), its hierarchy descriptor.
RQSessionBaseClassSelf:
        .rva RQSessionTypeDescriptor
        .long 0
        .long 0
        .long -1
        .long 0
        .long 0x40
        .rva RQSessionClassHierarchy

        // Type descriptor: the type_info virtual table pointer (the module
        // has no such table of the client's runtime; left 0, since a type
        // record is compared by its name and never destroyed), a spare
        // pointer, the decorated name.
        .p2align 3
RQSessionTypeDescriptor:
        .quad 0
        .quad 0
        .asciz ".?AVRQSession@@"

        .p2align 3
        .quad RQSessionObjectLocator
        .globl RQSessionVirtualTable
RQSessionVirtualTable:
        .quad RQSessionDeletingDestroy
        .quad _purecall
        .quad _purecall
        .quad _purecall
        .quad _purecall
        .quad _purecall
        .quad _purecall
        .quad _purecall
