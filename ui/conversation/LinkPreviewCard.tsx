import { useState } from 'react';
import { openUrl } from '../foundations';
import { isLoadablePreviewImage, type LinkPreview } from './caches';

export function LinkPreviewCard({ preview }: { preview: LinkPreview }) {
  const [imageFailed, setImageFailed] = useState(false);
  const image =
    isLoadablePreviewImage(preview.image_url) && !imageFailed ? preview.image_url : null;
  return (
    <a
      href={preview.url}
      data-testid="link-preview"
      onClick={(event) => {
        event.preventDefault();
        openUrl(preview.url).catch(() => undefined);
      }}
      className="block w-56 overflow-hidden rounded-xl border border-black/10 bg-white hover:opacity-90 dark:border-white/10 dark:bg-gray-800"
    >
      {image && (
        <img
          src={image}
          alt=""
          referrerPolicy="no-referrer"
          onError={() => setImageFailed(true)}
          className="h-28 w-full object-cover"
        />
      )}
      <div className="px-2.5 py-1.5">
        {preview.title && (
          <div dir="auto" className="line-clamp-2 text-xs font-medium">
            {preview.title}
          </div>
        )}
        {preview.site_name && (
          <div dir="auto" className="truncate text-[10px] tracking-wider text-gray-500 uppercase">
            {preview.site_name}
          </div>
        )}
      </div>
    </a>
  );
}
