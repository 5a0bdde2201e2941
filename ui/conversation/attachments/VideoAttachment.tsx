// A video playing from its file, with a poster frame the back end makes once per path.
import { useEffect, useState } from 'react';
import { cachedVideoPoster } from './attachmentCaches';

export interface VideoAttachmentProps {
  backupId: string;
  path: string;
  mime: string | null;
  src: string;
}

export function VideoAttachment({ backupId, path, mime, src }: VideoAttachmentProps) {
  const [poster, setPoster] = useState('');
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let wanted = true;
    void cachedVideoPoster(backupId, path, mime).then((made) => wanted && setPoster(made));
    return () => {
      wanted = false;
    };
  }, [backupId, path, mime]);
  // Without a poster nothing inside gives the box a width: it takes one of its own, so the pill
  // and the Save button over it have room.
  const sized = failed && poster === '' ? 'w-96' : '';
  return (
    <div
      className={`relative flex h-72 max-w-full items-center justify-center overflow-hidden rounded-xl bg-gray-950 ${sized}`}
      data-testid="video-attachment"
    >
      {failed ? (
        <>
          {poster !== '' && (
            <img
              src={poster}
              alt=""
              className="h-full max-w-full object-contain opacity-50"
              data-testid="failed-video-poster"
            />
          )}
          <div className="absolute bottom-4 left-1/2 w-max max-w-[calc(100%-1rem)] -translate-x-1/2 rounded-full bg-black/70 px-3 py-1 text-center text-xs text-white">
            🎬 This video can&apos;t play here. Hover and Save to watch it
          </div>
        </>
      ) : (
        <video
          controls
          preload="metadata"
          src={src}
          poster={poster === '' ? undefined : poster}
          onError={() => setFailed(true)}
          className="h-full max-w-full object-contain"
        />
      )}
    </div>
  );
}
