; Sends to COM1 at 115200 bps, 8N1, through a polling loop (LSR bit 5 before
; every byte), for TICKS ticks of the BIOS clock.
        org 100h
TICKS   equ 182                 ; ten seconds
COM1    equ 3F8h

        mov dx, COM1 + 3
        mov al, 80h             ; divisor latch
        out dx, al
        mov dx, COM1
        mov al, 1               ; 115200 bps
        out dx, al
        inc dx
        xor al, al
        out dx, al
        mov dx, COM1 + 3
        mov al, 03h             ; 8N1
        out dx, al
        mov dx, COM1 + 4
        mov al, 03h             ; DTR, RTS
        out dx, al
        mov ax, 0040h
        mov es, ax
        mov bx, [es:006Ch]
        mov si, text
next:   mov dx, COM1 + 5
thre:   in al, dx
        test al, 20h
        jz thre
        mov al, [si]
        mov dx, COM1
        out dx, al
        inc si
        cmp si, text_end
        jb more
        mov si, text
more:   mov ax, [es:006Ch]
        sub ax, bx
        cmp ax, TICKS
        jb next
        mov ax, 4C00h
        int 21h

text:   db 1Bh, "[1;33;44mThe quick brown fox jumps over the lazy dog. ", 0DAh, 0C4h, 0BFh, 0Dh, 0Ah
text_end:
