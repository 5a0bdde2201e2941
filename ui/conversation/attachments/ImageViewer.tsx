// A picture at full window size; a click beside it, the close button or Escape closes it. A
// dialog of its own: the focus stays inside while it is open and returns to the picture that
// opened it.
import { dialogAttributes, useDialogFocusTrap } from '../../foundations';
import { releasePictureOnRemoval } from './releasePicture';

export function ImageViewer({ src, onClose }: { src: string; onClose: () => void }) {
  const layer = useDialogFocusTrap<HTMLDivElement>(onClose);
  return (
    <div
      ref={layer}
      {...dialogAttributes('Picture, full size')}
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/80 p-8"
      onClick={onClose}
      data-testid="image-viewer"
    >
      <img
        ref={releasePictureOnRemoval}
        src={src}
        decoding="async"
        alt="Attachment (full size)"
        className="max-h-full max-w-full rounded-lg object-contain shadow-2xl"
        onClick={(event) => event.stopPropagation()}
      />
      <button
        type="button"
        data-autofocus
        onClick={(event) => {
          event.stopPropagation();
          onClose();
        }}
        title="Close the preview"
        aria-label="Close"
        className="absolute top-4 right-4 flex h-9 w-9 items-center justify-center rounded-full bg-white/20 text-lg text-white hover:bg-white/30"
      >
        ✕
      </button>
    </div>
  );
}
