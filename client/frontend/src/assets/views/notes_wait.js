// The badge of a transcribed recording whose automatic notes wait for the person's permission to
// send its transcript to the cloud model: said in the badge, as a transcript that waits for the
// permission to send the audio is.
export function notesWaitBadge(badge, memo) {
  if (!badge || badge.key !== 'status.ready' || !memo || typeof memo !== 'object') return badge;
  const auto = memo.auto_processing && typeof memo.auto_processing === 'object' ? memo.auto_processing : {};
  return auto.summary === 'waiting-cloud-authorization' ? { ...badge, key: 'status.waitingNotesPermission', tone: 'muted' } : badge;
}
