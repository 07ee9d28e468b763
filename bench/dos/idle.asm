; Waits the way a door waits for its caller: polls the keyboard (INT 16h 01h)
; and the BIOS tick count at 0040:006C without a pause, for TICKS ticks.
        org 100h
TICKS   equ 182                 ; ten seconds

        mov ax, 0040h
        mov es, ax
        mov bx, [es:006Ch]
poll:   mov ah, 01h
        int 16h
        jz no_key
        mov ah, 00h             ; take the key, keep waiting
        int 16h
no_key: mov ax, [es:006Ch]
        sub ax, bx
        cmp ax, TICKS
        jb poll
        mov ax, 4C00h
        int 21h
